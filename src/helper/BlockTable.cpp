#include "helper/BlockTable.h"

#include "helper/Expressions.h"
#include "helper/Netlink.h"
#include "helper/RuleSet.h"
#include "shared/SockDiag.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

namespace varnhold::blocktable {

Table::~Table()
{
    remove();
}

int Table::transact(const std::vector<char>& batch, int messages)
{
    Raised raised(privilege_);
    if (!raised.ok())
        return EPERM;
    // The kernel takes a batch in one datagram, which the socket's send buffer must hold. The
    // helper's are smaller than the system's default buffer; an in-process caller's batch of more
    // elements widens it.
    if (batch.size() > sendBuffer_) {
        const int wanted = int(std::min<size_t>(batch.size() + 4096, INT32_MAX / 2));
        const int fd = mnl_socket_get_fd(socket_);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) == 0 ||
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) == 0)
            sendBuffer_ = size_t(wanted);
    }
    return exchange(socket_, batch.data(), batch.size(), messages);
}

int Table::create(bool owned)
{
    if (created_)
        return 0;
    int error = 0;
    if (!socket_) {
        Raised raised(privilege_);
        if (!raised.ok())
            return EPERM;
        // The socket's opener must hold the right, not only its later users.
        socket_ = openSocket(error);
        if (!socket_)
            return error;
        sendBuffer_ = DefaultSendBuffer;
    }
    if (!log_.isOpen() && (error = log_.open()) != 0)
        return error;

    for (bool withOwner : {owned, false}) {
        Batch batch(sequence_);
        // A table of the name that no live process owns goes first: add-then-delete works
        // whether there is one or not.
        addTable(batch, NFT_MSG_NEWTABLE, 0, false);
        addTable(batch, NFT_MSG_DELTABLE, 0, false);
        addTable(batch, NFT_MSG_NEWTABLE, withOwner ? NFT_TABLE_F_OWNER : 0, true);
        addRuleSet(batch, setCapacity_, log_.group());
        const int messages = batch.messages();
        error = transact(batch.finish(), messages);
        if (error == 0) {
            created_ = true;
            owned_ = withOwner;
            localPorts_ = remotePorts_ = PortSet{};
            autoAccept_ = false;
            holding_ = false;
            return 0;
        }
        // A kernel without owned tables (before 5.12) refuses the flag.
        if (!withOwner || error != EOPNOTSUPP)
            break;
    }
    if (error == EPERM) {
        // With the right, the table belongs to a live process: another firewall's helper.
        Raised raised(privilege_);
        if (raised.ok() && tableExists() == 1)
            error = EBUSY;
    }
    return error;
}

int Table::update(drop::SetOperation operation, drop::BlockSet set, const uint8_t* elements,
                  uint32_t count)
{
    const SetShape* shape = shapeOf(set);
    if (!created_ || !shape)
        return EINVAL;
    Batch batch(sequence_);
    switch (operation) {
    case drop::SetOperation::Replace:
        addElements(batch, NFT_MSG_DELSETELEM, *shape, nullptr, 0);
        if (count != 0)
            addElements(batch, NFT_MSG_NEWSETELEM, *shape, elements, count);
        break;
    case drop::SetOperation::Add:
        addElements(batch, NFT_MSG_NEWSETELEM, *shape, elements, count);
        break;
    case drop::SetOperation::Remove:
        // Adding first makes removing an element the set does not hold no error.
        addElements(batch, NFT_MSG_NEWSETELEM, *shape, elements, count);
        addElements(batch, NFT_MSG_DELSETELEM, *shape, elements, count);
        break;
    case drop::SetOperation::AutoAccept:
    case drop::SetOperation::TakeUnlogged:
        return EINVAL;
    }
    if (count == 0 && operation != drop::SetOperation::Replace)
        return 0;
    // A port set's UDP rule comes with its first port and goes with its last, in the same
    // transaction as the ports.
    const bool local = set == drop::BlockSet::LocalPort;
    PortSet* ports = local                               ? &localPorts_
                     : set == drop::BlockSet::RemotePort ? &remotePorts_
                                                         : nullptr;
    PortSet after;
    if (ports) {
        if (operation != drop::SetOperation::Replace)
            after = *ports;
        for (uint32_t i = 0; i < count; ++i)
            after.ports.set(size_t(elements[2 * i]) << 8 | elements[2 * i + 1],
                            operation != drop::SetOperation::Remove);
        if (ports->unsure || ports->ruleNeeded() != after.ruleNeeded()) {
            const Side& side = local ? Incoming : Outgoing;
            flushChain(batch, side.udp);
            addUdpRules(batch, side, autoAccept_, after.ruleNeeded());
        }
    }
    const int messages = batch.messages();
    const int error = changed(transact(batch.finish(), messages));
    if (ports && error == 0)
        *ports = after;
    else if (ports)
        ports->unsure = true;
    return error;
}

int Table::takeUnlogged(uint8_t protocol, uint64_t& refused)
{
    refused = 0;
    const char* name = unloggedCounter(protocol);
    if (!created_ || !name)
        return EINVAL;
    ObjectPtr counter = counterObject(name);
    alignas(nlmsghdr) char request[512] = {};
    nlmsghdr* header =
        nftnl_nlmsg_build_hdr(request, NFT_MSG_GETOBJ_RESET, NFPROTO_INET, NLM_F_ACK, ++sequence_);
    nftnl_obj_nlmsg_build_payload(header, counter.get());
    Raised raised(privilege_);
    if (!raised.ok())
        return EPERM;
    // The counter comes first, then the acknowledgement.
    const uint16_t counterType = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWOBJ;
    return changed(exchange(socket_, request, header->nlmsg_len, 1, [&](const nlmsghdr* answer) {
        ObjectPtr got(nftnl_obj_alloc());
        if (answer->nlmsg_type == counterType && nftnl_obj_nlmsg_parse(answer, got.get()) == 0 &&
            nftnl_obj_is_set(got.get(), NFTNL_OBJ_CTR_PKTS))
            refused = nftnl_obj_get_u64(got.get(), NFTNL_OBJ_CTR_PKTS);
    }));
}

int Table::changed(int error)
{
    // The table is gone (an unowned one can be deleted by others): the next create() makes it.
    if (error == ENOENT)
        created_ = false;
    return error;
}

int Table::setAutoAccept(bool on)
{
    if (!created_)
        return EINVAL;
    Batch batch(sequence_);
    for (const Side& side : Sides) {
        flushChain(batch, side.exempt);
        if (on)
            addExemptions(batch, side, side.exempt);
        flushChain(batch, side.udp);
        addUdpRules(batch, side, on,
                    (&side == &Incoming ? localPorts_ : remotePorts_).ruleNeeded());
    }
    const int messages = batch.messages();
    const int error = changed(transact(batch.finish(), messages));
    if (error == 0)
        autoAccept_ = on;
    return error;
}

hold::QueueKind Table::probeQueue()
{
    if (!socket_)
        return hold::QueueKind::None;
    for (hold::QueueKind kind : {hold::QueueKind::Expression, hold::QueueKind::Target}) {
        Batch batch(sequence_);
        hold::addProbe(batch, "varnhold-probe", kind);
        const int messages = batch.messages();
        if (transact(batch.finish(), messages) == 0)
            return kind;
    }
    return hold::QueueKind::None;
}

int Table::setHolding(hold::QueueKind kind, uint16_t queue)
{
    if (!created_ || kind == hold::QueueKind::None)
        return EINVAL;
    Batch batch(sequence_);
    hold::addHolding(batch, kind, queue);
    const int messages = batch.messages();
    const int error = changed(transact(batch.finish(), messages));
    if (error == 0)
        holding_ = true;
    return error;
}

int Table::setHoldingOff()
{
    if (!created_)
        return EINVAL;
    if (!holding_)
        return 0;
    Batch batch(sequence_);
    hold::addHoldingOff(batch);
    const int messages = batch.messages();
    const int error = changed(transact(batch.finish(), messages));
    if (error == 0)
        holding_ = false;
    return error;
}

int Table::remove(std::vector<drop::LogRecord>* last)
{
    int error = 0;
    if (created_) {
        Batch batch(sequence_);
        addTable(batch, NFT_MSG_DELTABLE, 0, false);
        error = transact(batch.finish(), 1);
    }
    if (last && log_.isOpen()) {
        // The kernel sends what it batched as the group is unbound.
        log_.unbind();
        readLog(*last);
    }
    release();
    return error;
}

void Table::release()
{
    created_ = false;
    if (socket_)
        mnl_socket_close(socket_);
    log_.close();
    socket_ = nullptr;
}

int Table::logDescriptor() const
{
    return log_.descriptor();
}

bool Table::readLog(std::vector<drop::LogRecord>& records)
{
    return log_.read(records);
}

int tableExists()
{
    int error = 0;
    mnl_socket* socket = openSocket(error);
    if (!socket)
        return -error;
    alignas(nlmsghdr) char request[512] = {};
    TablePtr table(nftnl_table_alloc());
    nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, TableName);
    nlmsghdr* header = nftnl_nlmsg_build_hdr(request, NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_ACK, 1);
    nftnl_table_nlmsg_build_payload(header, table.get());
    // The table's description comes first when there is one, then the acknowledgement.
    const int result = exchange(socket, request, header->nlmsg_len, 1);
    mnl_socket_close(socket);
    if (result == ENOENT)
        return 0;
    return result == 0 ? 1 : -result;
}

} // namespace varnhold::blocktable
