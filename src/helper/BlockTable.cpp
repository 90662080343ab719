#include "helper/BlockTable.h"

#include "shared/SockDiag.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/if_arp.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_tuple_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <utility>

namespace varnhold::blocktable {

namespace {

// nft's numbers for the key types, kept with a set for whoever lists the table.
constexpr uint32_t TypeIPv4 = 7;
constexpr uint32_t TypeIPv6 = 8;
constexpr uint32_t TypeService = 13;

constexpr uint8_t TcpSyn = 0x02;
constexpr uint8_t TcpAck = 0x10;

// How long the kernel may take to answer a request before the helper gives up on it.
constexpr int AnswerTimeoutSeconds = 2;
// Room for one datagram of acknowledgements.
constexpr size_t AnswerBuffer = 8192;

struct SetShape {
    drop::BlockSet set;
    const char* name;
    uint32_t type;
    uint32_t length;
    uint32_t id; // the set's id within the batch that makes it
};

constexpr std::array<SetShape, 4> Sets{{
    {drop::BlockSet::RemoteIPv4, "remote4", TypeIPv4, 4, 1},
    {drop::BlockSet::RemoteIPv6, "remote6", TypeIPv6, 16, 2},
    {drop::BlockSet::RemotePort, "rport", TypeService, 2, 3},
    {drop::BlockSet::LocalPort, "lport", TypeService, 2, 4},
}};

// The UDP flows refused lately, by remote address, local address, remote port and local port
// (each in a 32-bit slot of the key): a flow's first refused datagram is logged, and the next
// ones of it are refused without a record while they keep coming.
struct FlowShape {
    const char* name;
    uint32_t type;
    uint32_t length;
    uint32_t id;
    uint32_t addressLength;
};

// nft's way of naming a concatenation's type: 6 bits for each part.
constexpr uint32_t concatenated(uint32_t address)
{
    return (((address << 6 | address) << 6 | TypeService) << 6) | TypeService;
}

constexpr FlowShape Flows4{"udp-flows4", concatenated(TypeIPv4), 16, 5, 4};
constexpr FlowShape Flows6{"udp-flows6", concatenated(TypeIPv6), 40, 6, 16};
// A refused flow is forgotten this long after its last datagram.
constexpr uint64_t FlowMemoryMs = 30000;
// The most flows remembered at once; beyond that a new refused flow is refused unlogged.
constexpr uint32_t FlowsRemembered = 65536;

const SetShape* shapeOf(drop::BlockSet set)
{
    for (const SetShape& shape : Sets)
        if (shape.set == set)
            return &shape;
    return nullptr;
}

// Raises the helper's right for as long as it lives.
class Raised {
public:
    explicit Raised(sockdiag::Privilege* privilege) : privilege_(privilege)
    {
        ok_ = !privilege_ || privilege_->raise();
    }
    ~Raised()
    {
        if (privilege_ && ok_)
            privilege_->lower();
    }
    bool ok() const { return ok_; }

private:
    sockdiag::Privilege* privilege_;
    bool ok_ = false;
};

// The messages of one nf_tables transaction, between a batch's begin and end.
class Batch {
public:
    explicit Batch(uint32_t& sequence) : sequence_(sequence)
    {
        put(64, [](char* at, uint32_t sequence) { return nftnl_batch_begin(at, sequence); });
    }

    // Builds one message that the kernel acknowledges. `room`: the most bytes it can take.
    template <typename Build> void add(size_t room, Build&& build)
    {
        put(room, build);
        ++messages_;
    }

    int messages() const { return messages_; }

    const std::vector<char>& finish()
    {
        put(64, [](char* at, uint32_t sequence) { return nftnl_batch_end(at, sequence); });
        return bytes_;
    }

private:
    template <typename Build> void put(size_t room, Build&& build)
    {
        const size_t at = bytes_.size();
        bytes_.resize(at + room);
        const nlmsghdr* header = build(bytes_.data() + at, ++sequence_);
        bytes_.resize(at + MNL_ALIGN(header->nlmsg_len));
    }

    std::vector<char> bytes_;
    uint32_t& sequence_;
    int messages_ = 0;
};

constexpr uint16_t Create = NLM_F_CREATE | NLM_F_ACK;

template <typename T, void (*Free)(const T*)> struct Freer {
    void operator()(T* object) const { Free(object); }
};
using TablePtr = std::unique_ptr<nftnl_table, Freer<nftnl_table, nftnl_table_free>>;
using ChainPtr = std::unique_ptr<nftnl_chain, Freer<nftnl_chain, nftnl_chain_free>>;
using SetPtr = std::unique_ptr<nftnl_set, Freer<nftnl_set, nftnl_set_free>>;
using RulePtr = std::unique_ptr<nftnl_rule, Freer<nftnl_rule, nftnl_rule_free>>;
using ObjectPtr = std::unique_ptr<nftnl_obj, Freer<nftnl_obj, nftnl_obj_free>>;

// The counters of the refusals the log rule let through no record of, by protocol.
constexpr std::array<std::pair<uint8_t, const char*>, 2> Unlogged{{
    {IPPROTO_TCP, "unlogged-tcp"},
    {IPPROTO_UDP, "unlogged-udp"},
}};

ObjectPtr counterObject(const char* name)
{
    ObjectPtr counter(nftnl_obj_alloc());
    nftnl_obj_set_str(counter.get(), NFTNL_OBJ_TABLE, TableName);
    nftnl_obj_set_str(counter.get(), NFTNL_OBJ_NAME, name);
    nftnl_obj_set_u32(counter.get(), NFTNL_OBJ_TYPE, NFT_OBJECT_COUNTER);
    nftnl_obj_set_u32(counter.get(), NFTNL_OBJ_FAMILY, NFPROTO_INET);
    return counter;
}

void addCounter(Batch& batch, const char* name)
{
    ObjectPtr counter = counterObject(name);
    batch.add(512, [&](char* at, uint32_t sequence) {
        nlmsghdr* header =
            nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWOBJ, NFPROTO_INET, Create, sequence);
        nftnl_obj_nlmsg_build_payload(header, counter.get());
        return header;
    });
}

void addTable(Batch& batch, uint16_t type, uint32_t flags, bool withFlags)
{
    TablePtr table(nftnl_table_alloc());
    nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, TableName);
    nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
    if (withFlags)
        nftnl_table_set_u32(table.get(), NFTNL_TABLE_FLAGS, flags);
    batch.add(512, [&](char* at, uint32_t sequence) {
        nlmsghdr* header = nftnl_nlmsg_build_hdr(
            at, type, NFPROTO_INET, type == NFT_MSG_NEWTABLE ? Create : NLM_F_ACK, sequence);
        nftnl_table_nlmsg_build_payload(header, table.get());
        return header;
    });
}

// A regular chain, or a base chain on `hook` when it is not negative.
void addChain(Batch& batch, const char* name, int hook = -1)
{
    ChainPtr chain(nftnl_chain_alloc());
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, TableName);
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_NAME, name);
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    if (hook >= 0) {
        nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_HOOKNUM, uint32_t(hook));
        nftnl_chain_set_s32(chain.get(), NFTNL_CHAIN_PRIO, 0);
        nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TYPE, "filter");
        nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    }
    batch.add(512, [&](char* at, uint32_t sequence) {
        nlmsghdr* header =
            nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWCHAIN, NFPROTO_INET, Create, sequence);
        nftnl_chain_nlmsg_build_payload(header, chain.get());
        return header;
    });
}

// A set of the table, keyed by `type` of `length` bytes, sent as one NEWSET message, refusing
// elements past `size`: a hash the kernel resizes as it fills ("dynamic", which rules may add
// to), or with `resizable` false, one the kernel makes at once for `size` elements.
void addHashSet(Batch& batch, const char* name, uint32_t type, uint32_t length, uint32_t id,
                uint32_t flags, uint32_t size, uint64_t timeoutMs = 0, bool resizable = true)
{
    SetPtr set(nftnl_set_alloc());
    nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, TableName);
    nftnl_set_set_str(set.get(), NFTNL_SET_NAME, name);
    nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, type);
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, length);
    nftnl_set_set_u32(set.get(), NFTNL_SET_ID, id);
    nftnl_set_set_u32(set.get(), NFTNL_SET_FLAGS, (resizable ? NFT_SET_EVAL : 0) | flags);
    if (timeoutMs != 0)
        nftnl_set_set_u64(set.get(), NFTNL_SET_TIMEOUT, timeoutMs);
    // The kernel refuses an element past it (ENFILE), and the whole update with it.
    nftnl_set_set_u32(set.get(), NFTNL_SET_DESC_SIZE, size);
    batch.add(512, [&](char* at, uint32_t sequence) {
        nlmsghdr* header =
            nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWSET, NFPROTO_INET, Create, sequence);
        nftnl_set_nlmsg_build_payload(header, set.get());
        return header;
    });
}

void addSet(Batch& batch, const SetShape& shape, uint32_t capacity)
{
    // Without flags the kernel keeps 2-byte keys in a bitmap whose insert compares each new
    // element with every one already in: a set of all 65,535 ports took many seconds to load.
    // "Dynamic" leaves the resizable hash alone, which loads in time linear in the set's size.
    // An address set without flags is a hash made for its whole capacity at once, which takes
    // an element in about three quarters of the resizable one's time.
    const bool ports = shape.length == 2;
    addHashSet(batch, shape.name, shape.type, shape.length, shape.id, 0, capacity, 0, ports);
}

void addFlowSet(Batch& batch, const FlowShape& shape)
{
    addHashSet(batch, shape.name, shape.type, shape.length, shape.id, NFT_SET_TIMEOUT,
               FlowsRemembered, FlowMemoryMs);
}

// Adds `count` elements to the set (NFT_MSG_NEWSETELEM), removes them (DELSETELEM), or with
// DELSETELEM and no elements empties it. The attributes are written straight into the batch,
// without an object per element, in messages of at most MaxSetElements elements: a message's
// list of elements is one attribute, whose length has 16 bits.
void addElements(Batch& batch, uint16_t type, const SetShape& shape, const uint8_t* elements,
                 uint32_t count)
{
    const size_t perElement = 3 * MNL_ATTR_HDRLEN + MNL_ALIGN(shape.length);
    static_assert(drop::MaxSetElements * (3 * MNL_ATTR_HDRLEN + 16) < 65536 - 16);
    const uint16_t flags = type == NFT_MSG_NEWSETELEM ? Create : NLM_F_ACK;
    uint32_t first = 0;
    do {
        const uint32_t n = std::min(count - first, drop::MaxSetElements);
        batch.add(256 + size_t(n) * perElement, [&](char* at, uint32_t sequence) {
            nlmsghdr* header = nftnl_nlmsg_build_hdr(at, type, NFPROTO_INET, flags, sequence);
            mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_TABLE, TableName);
            mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_SET, shape.name);
            if (n == 0)
                return header;
            nlattr* list = mnl_attr_nest_start(header, NFTA_SET_ELEM_LIST_ELEMENTS);
            for (const uint8_t* key = elements + size_t(first) * shape.length;
                 key != elements + size_t(first + n) * shape.length; key += shape.length) {
                nlattr* element = mnl_attr_nest_start(header, NFTA_LIST_ELEM);
                nlattr* keyNest = mnl_attr_nest_start(header, NFTA_SET_ELEM_KEY);
                mnl_attr_put(header, NFTA_DATA_VALUE, shape.length, key);
                mnl_attr_nest_end(header, keyNest);
                mnl_attr_nest_end(header, element);
            }
            mnl_attr_nest_end(header, list);
            return header;
        });
        first += n;
    } while (first < count);
}

// Removes every rule of a chain.
void flushChain(Batch& batch, const char* chain)
{
    RulePtr rule(nftnl_rule_alloc());
    nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, TableName);
    nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, chain);
    nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
    batch.add(512, [&](char* at, uint32_t sequence) {
        nlmsghdr* header =
            nftnl_nlmsg_build_hdr(at, NFT_MSG_DELRULE, NFPROTO_INET, NLM_F_ACK, sequence);
        nftnl_rule_nlmsg_build_payload(header, rule.get());
        return header;
    });
}

// One rule, expression by expression; every value goes through register 1, but for the parts of
// a flow's key, which go to 32-bit registers one after another.
class Rule {
public:
    explicit Rule(const char* chain) : rule_(nftnl_rule_alloc())
    {
        nftnl_rule_set_str(rule_.get(), NFTNL_RULE_TABLE, TableName);
        nftnl_rule_set_str(rule_.get(), NFTNL_RULE_CHAIN, chain);
        nftnl_rule_set_u32(rule_.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
    }

    Rule& meta(uint32_t key)
    {
        nftnl_expr* e = expression("meta");
        nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
        nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
        return *this;
    }
    Rule& ct(uint32_t key)
    {
        nftnl_expr* e = expression("ct");
        nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, key);
        nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
        return *this;
    }
    Rule& equals(const void* value, uint32_t length)
    {
        nftnl_expr* e = expression("cmp");
        nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
        nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, value, length);
        return *this;
    }
    Rule& equals(uint8_t value) { return equals(&value, 1); }
    Rule& compare(uint32_t operation, uint8_t value)
    {
        nftnl_expr* e = expression("cmp");
        nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, operation);
        nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, &value, 1);
        return *this;
    }
    Rule& payload(uint32_t base, uint32_t offset, uint32_t length, uint32_t into = NFT_REG_1)
    {
        nftnl_expr* e = expression("payload");
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, into);
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
        nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, length);
        return *this;
    }
    Rule& mask(const void* bits, uint32_t length)
    {
        const std::array<uint8_t, 16> zero{};
        nftnl_expr* e = expression("bitwise");
        nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, length);
        nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, bits, length);
        nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, zero.data(), length);
        return *this;
    }
    Rule& inSet(const SetShape& shape)
    {
        nftnl_expr* e = expression("lookup");
        nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
        nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, shape.name);
        nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, shape.id);
        return *this;
    }
    // A flow's key from NFT_REG32_00 on, `shape`'s layout.
    Rule& flowKey(const FlowShape& shape, uint32_t remote, uint32_t local, uint32_t remotePort,
                  uint32_t localPort)
    {
        const uint32_t slots = shape.addressLength / 4;
        payload(NFT_PAYLOAD_NETWORK_HEADER, remote, shape.addressLength, NFT_REG32_00);
        payload(NFT_PAYLOAD_NETWORK_HEADER, local, shape.addressLength, NFT_REG32_00 + slots);
        payload(NFT_PAYLOAD_TRANSPORT_HEADER, remotePort, 2, NFT_REG32_00 + 2 * slots);
        return payload(NFT_PAYLOAD_TRANSPORT_HEADER, localPort, 2, NFT_REG32_00 + 2 * slots + 1);
    }
    Rule& inFlows(const FlowShape& shape)
    {
        nftnl_expr* e = expression("lookup");
        nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG32_00);
        nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, shape.name);
        nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, shape.id);
        return *this;
    }
    // NFT_DYNSET_OP_ADD puts the key in (unless it is there), NFT_DYNSET_OP_UPDATE also starts
    // its time afresh.
    Rule& intoFlows(const FlowShape& shape, uint32_t operation)
    {
        nftnl_expr* e = expression("dynset");
        nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_SREG_KEY, NFT_REG32_00);
        nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_OP, operation);
        nftnl_expr_set_str(e, NFTNL_EXPR_DYNSET_SET_NAME, shape.name);
        nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_SET_ID, shape.id);
        return *this;
    }
    Rule& counter(const char* name)
    {
        nftnl_expr* e = expression("objref");
        nftnl_expr_set_u32(e, NFTNL_EXPR_OBJREF_IMM_TYPE, NFT_OBJECT_COUNTER);
        nftnl_expr_set_str(e, NFTNL_EXPR_OBJREF_IMM_NAME, name);
        return *this;
    }
    Rule& limit(uint64_t perSecond)
    {
        nftnl_expr* e = expression("limit");
        nftnl_expr_set_u64(e, NFTNL_EXPR_LIMIT_RATE, perSecond);
        nftnl_expr_set_u64(e, NFTNL_EXPR_LIMIT_UNIT, 1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_LIMIT_BURST, uint32_t(perSecond / 10));
        nftnl_expr_set_u32(e, NFTNL_EXPR_LIMIT_TYPE, NFT_LIMIT_PKTS);
        nftnl_expr_set_u32(e, NFTNL_EXPR_LIMIT_FLAGS, 0);
        return *this;
    }
    Rule& log(uint16_t group)
    {
        nftnl_expr* e = expression("log");
        nftnl_expr_set_u16(e, NFTNL_EXPR_LOG_GROUP, group);
        nftnl_expr_set_u32(e, NFTNL_EXPR_LOG_SNAPLEN, LogCopyBytes);
        return *this;
    }
    Rule& reset()
    {
        nftnl_expr* e = expression("reject");
        nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, NFT_REJECT_TCP_RST);
        nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, 0);
        return *this;
    }
    Rule& portUnreachable()
    {
        nftnl_expr* e = expression("reject");
        nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, NFT_REJECT_ICMPX_UNREACH);
        nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, NFT_REJECT_ICMPX_PORT_UNREACH);
        return *this;
    }
    Rule& verdict(int verdict, const char* chain = nullptr)
    {
        nftnl_expr* e = expression("immediate");
        nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
        nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, uint32_t(verdict));
        if (chain)
            nftnl_expr_set_str(e, NFTNL_EXPR_IMM_CHAIN, chain);
        return *this;
    }

    void addTo(Batch& batch)
    {
        batch.add(1024, [&](char* at, uint32_t sequence) {
            nlmsghdr* header = nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWRULE, NFPROTO_INET,
                                                     Create | NLM_F_APPEND, sequence);
            nftnl_rule_nlmsg_build_payload(header, rule_.get());
            return header;
        });
    }

private:
    nftnl_expr* expression(const char* name)
    {
        nftnl_expr* e = nftnl_expr_alloc(name);
        nftnl_rule_add_expr(rule_.get(), e);
        return e;
    }

    RulePtr rule_;
};

// Where a direction finds the remote address of a packet, and which port set its service port
// (the SYN's destination port) is matched against. The source port is the system's pick on
// either side and matches no set.
struct Side {
    const char* base; // the base chain
    int hook;
    const char* chain;   // the chain of the set lookups for TCP and other protocols
    const char* udp;     // the same for UDP, made anew as the table's state changes
    const char* exempt;  // the chain of the auto-accept exemptions
    const char* refuse;  // the chain that refuses by protocol
    uint32_t offset4;    // the remote IPv4 address in the IP header
    uint32_t offset6;    // the remote IPv6 address
    uint32_t local4;     // the local IPv4 address
    uint32_t local6;     // the local IPv6 address
    uint32_t remotePort; // the remote port in the TCP or UDP header
    uint32_t localPort;
    uint32_t interfaceType; // NFT_META_IIFTYPE or NFT_META_OIFTYPE
    size_t servicePorts;    // the port set this direction matches: the destination port
};

constexpr Side Incoming{.base = "input",
                        .hook = NF_INET_LOCAL_IN,
                        .chain = "incoming",
                        .udp = "udp-in",
                        .exempt = "exempt-in",
                        .refuse = "refuse-in",
                        .offset4 = 12,
                        .offset6 = 8,
                        .local4 = 16,
                        .local6 = 24,
                        .remotePort = 0,
                        .localPort = 2,
                        .interfaceType = NFT_META_IIFTYPE,
                        .servicePorts = 3};
constexpr Side Outgoing{.base = "output",
                        .hook = NF_INET_LOCAL_OUT,
                        .chain = "outgoing",
                        .udp = "udp-out",
                        .exempt = "exempt-out",
                        .refuse = "refuse-out",
                        .offset4 = 16,
                        .offset6 = 24,
                        .local4 = 12,
                        .local6 = 8,
                        .remotePort = 2,
                        .localPort = 0,
                        .interfaceType = NFT_META_OIFTYPE,
                        .servicePorts = 2};

constexpr uint32_t DestinationPort = 2; // in the TCP and UDP header
constexpr const char* RefuseChain = "refuse";
constexpr const char* LogChain = "log";
constexpr const char* RejectUdpChain = "reject-udp";

// The address sets: a packet from or to a blocked address goes to the side's refusal.
void addAddressRules(Batch& batch, const Side& side, const char* chain)
{
    Rule(chain)
        .meta(NFT_META_NFPROTO)
        .equals(uint8_t(NFPROTO_IPV4))
        .payload(NFT_PAYLOAD_NETWORK_HEADER, side.offset4, 4)
        .inSet(Sets[0])
        .verdict(NFT_GOTO, side.refuse)
        .addTo(batch);
    Rule(chain)
        .meta(NFT_META_NFPROTO)
        .equals(uint8_t(NFPROTO_IPV6))
        .payload(NFT_PAYLOAD_NETWORK_HEADER, side.offset6, 16)
        .inSet(Sets[1])
        .verdict(NFT_GOTO, side.refuse)
        .addTo(batch);
}

void addExemptions(Batch& batch, const Side& side, const char* chain);

// The side's UDP chain, for the table's state: every rule in it costs every allowed datagram, so
// it holds only what can match. Loopback carries UDP untouched; then the auto-accept exemptions
// while they are on, and the address sets. A port rule names a service: the destination port of
// a UDP datagram that goes the way its flow began (incoming the local port, outgoing the remote
// one), never that of an answer. Telling the two apart takes the kernel's connection tracking,
// which runs for the whole network namespace from the moment a rule that reads it is loaded, for
// every packet of every protocol: so that rule is there only while its port set holds a port.
void addUdpRules(Batch& batch, const Side& side, bool autoAccept, bool portRules)
{
    const uint16_t loopback = ARPHRD_LOOPBACK;
    Rule(side.udp)
        .meta(side.interfaceType)
        .equals(&loopback, sizeof loopback)
        .verdict(NF_ACCEPT)
        .addTo(batch);
    if (autoAccept)
        addExemptions(batch, side, side.udp);
    addAddressRules(batch, side, side.udp);
    if (portRules)
        Rule(side.udp)
            .payload(NFT_PAYLOAD_TRANSPORT_HEADER, DestinationPort, 2)
            .inSet(Sets[side.servicePorts])
            .ct(NFT_CT_DIRECTION)
            .equals(uint8_t(IP_CT_DIR_ORIGINAL))
            .verdict(NFT_GOTO, side.refuse)
            .addTo(batch);
}

// UDP goes first, to a chain of its own, since every rule a datagram passes costs every allowed
// flow. A TCP connection's first packet, and every packet of other protocols, go through the
// side's chain; loopback carries none but TCP's, and ICMP errors and IPv6 neighbour discovery
// always pass, so that a refusal's own error and the neighbour it goes to are never refused.
void addSideRules(Batch& batch, const Side& side)
{
    const uint8_t syn = TcpSyn;
    const uint8_t synAck = TcpSyn | TcpAck;
    const uint16_t loopback = ARPHRD_LOOPBACK;
    Rule(side.base)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_UDP))
        .verdict(NFT_GOTO, side.udp)
        .addTo(batch);
    Rule(side.base)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_TCP))
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 13, 1)
        .mask(&synAck, 1)
        .equals(syn)
        .verdict(NFT_JUMP, side.chain)
        .addTo(batch);
    Rule(side.base)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_TCP))
        .verdict(NF_ACCEPT)
        .addTo(batch);
    Rule(side.base)
        .meta(side.interfaceType)
        .equals(&loopback, sizeof loopback)
        .verdict(NF_ACCEPT)
        .addTo(batch);
    for (uint8_t type : {3, 11, 12}) // destination unreachable, time exceeded, parameter problem
        Rule(side.base)
            .meta(NFT_META_L4PROTO)
            .equals(uint8_t(IPPROTO_ICMP))
            .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1)
            .equals(type)
            .verdict(NF_ACCEPT)
            .addTo(batch);
    // ICMPv6 errors are its types below 128; neighbour discovery is 133 to 137.
    Rule(side.base)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_ICMPV6))
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1)
        .compare(NFT_CMP_LT, 128)
        .verdict(NF_ACCEPT)
        .addTo(batch);
    Rule(side.base)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_ICMPV6))
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1)
        .compare(NFT_CMP_GTE, 133)
        .compare(NFT_CMP_LTE, 137)
        .verdict(NF_ACCEPT)
        .addTo(batch);
    Rule(side.base).verdict(NFT_JUMP, side.chain).addTo(batch);

    addUdpRules(batch, side, false, false);

    Rule(side.chain).verdict(NFT_JUMP, side.exempt).addTo(batch);
    addAddressRules(batch, side, side.chain);
    Rule(side.chain)
        .meta(NFT_META_L4PROTO)
        .compare(NFT_CMP_NEQ, uint8_t(IPPROTO_TCP))
        .verdict(NFT_RETURN)
        .addTo(batch);
    Rule(side.chain)
        .payload(NFT_PAYLOAD_TRANSPORT_HEADER, DestinationPort, 2)
        .inSet(Sets[side.servicePorts])
        .verdict(NFT_GOTO, RefuseChain)
        .addTo(batch);

    // Refused: TCP with a reset; UDP with a port unreachable, logged once a flow; the rest
    // dropped.
    Rule(side.refuse)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_TCP))
        .verdict(NFT_GOTO, RefuseChain)
        .addTo(batch);
    for (const auto& flows :
         {std::pair{&Flows4, NFPROTO_IPV4}, std::pair{&Flows6, NFPROTO_IPV6}}) {
        // Plain names rather than a structured binding: clang 14 cannot capture one in a lambda.
        const FlowShape* shape = flows.first;
        const int family = flows.second;
        const bool v4 = family == NFPROTO_IPV4;
        const auto key = [&](Rule& rule) -> Rule& {
            return rule.meta(NFT_META_L4PROTO)
                .equals(uint8_t(IPPROTO_UDP))
                .meta(NFT_META_NFPROTO)
                .equals(uint8_t(family))
                .flowKey(*shape, v4 ? side.offset4 : side.offset6, v4 ? side.local4 : side.local6,
                         side.remotePort, side.localPort);
        };
        Rule seen(side.refuse);
        key(seen)
            .inFlows(*shape)
            .intoFlows(*shape, NFT_DYNSET_OP_UPDATE)
            .verdict(NFT_GOTO, RejectUdpChain)
            .addTo(batch);
        // A flow that cannot be remembered (too many at once) is refused without a record.
        Rule fresh(side.refuse);
        key(fresh).intoFlows(*shape, NFT_DYNSET_OP_ADD).verdict(NFT_JUMP, LogChain).addTo(batch);
    }
    Rule(side.refuse)
        .meta(NFT_META_L4PROTO)
        .equals(uint8_t(IPPROTO_UDP))
        .verdict(NFT_GOTO, RejectUdpChain)
        .addTo(batch);
    Rule(side.refuse).verdict(NF_DROP).addTo(batch);
}

// The auto-accept option's networks, as an address, a mask and their length.
struct Network {
    uint8_t family;
    std::array<uint8_t, 16> address;
    std::array<uint8_t, 16> mask;
};

constexpr std::array<Network, 4> LocalNetworks{{
    {NFPROTO_IPV4, {10}, {0xff}},
    {NFPROTO_IPV4, {192, 168}, {0xff, 0xff}},
    {NFPROTO_IPV6, {0xfe, 0x80}, {0xff, 0xc0}},
    {NFPROTO_IPV6, {0xfc}, {0xfe}},
}};

void addExemptions(Batch& batch, const Side& side, const char* chain)
{
    for (const Network& network : LocalNetworks) {
        const bool v4 = network.family == NFPROTO_IPV4;
        const uint32_t length = v4 ? 4 : 16;
        Rule(chain)
            .meta(NFT_META_NFPROTO)
            .equals(network.family)
            .payload(NFT_PAYLOAD_NETWORK_HEADER, v4 ? side.offset4 : side.offset6, length)
            .mask(network.mask.data(), length)
            .equals(network.address.data(), length)
            .verdict(NF_ACCEPT)
            .addTo(batch);
    }
}

mnl_socket* openSocket(int& error)
{
    mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!socket) {
        error = errno;
        return nullptr;
    }
    const timeval limit{AnswerTimeoutSeconds, 0};
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) != 0 ||
        setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        error = errno;
        mnl_socket_close(socket);
        return nullptr;
    }
    // An error answer need not carry the whole request back.
    int on = 1;
    mnl_socket_setsockopt(socket, NETLINK_CAP_ACK, &on, sizeof on);
    error = 0;
    return socket;
}

// One datagram from the kernel (sender port 0). Another process may send to our socket too: its
// datagrams are dropped unread. -1 with errno as recvmsg's, ENOSPC for one that did not fit.
ssize_t receiveFromKernel(int fd, void* buffer, size_t size, int flags)
{
    for (;;) {
        sockaddr_nl sender{};
        iovec part{buffer, size};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(fd, &message, flags);
        if (got < 0)
            return got;
        if (message.msg_namelen != sizeof sender || sender.nl_family != AF_NETLINK ||
            sender.nl_pid != 0)
            continue;
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            errno = ENOSPC;
            return -1;
        }
        return got;
    }
}

// A whole netlink message at `header`, with `left` bytes from it on: its length is checked as
// the unsigned number it is (libmnl's check takes a length past 2 GiB for a negative one).
bool wholeMessage(const nlmsghdr* header, int left)
{
    return left >= int(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= uint32_t(left);
}

// Sends one request or batch and reads the kernel's answers to its `messages` acknowledged
// messages (any other answer goes to `other`): 0, or the errno of the first that failed.
int exchange(mnl_socket* socket, const void* request, size_t length, int messages,
             const std::function<void(const nlmsghdr*)>& other = {})
{
    if (mnl_socket_sendto(socket, request, length) < 0)
        return errno;
    const uint32_t port = mnl_socket_get_portid(socket);
    alignas(nlmsghdr) char buffer[AnswerBuffer];
    int answered = 0;
    int failure = 0;
    while (answered < messages) {
        const ssize_t got = receiveFromKernel(mnl_socket_get_fd(socket), buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        int left = int(got);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); wholeMessage(header, left);
             header = mnl_nlmsg_next(header, &left)) {
            if (header->nlmsg_pid != port)
                continue;
            if (header->nlmsg_type != NLMSG_ERROR) {
                if (other)
                    other(header);
                continue;
            }
            if (mnl_nlmsg_get_payload_len(header) < sizeof(nlmsgerr))
                return EPROTO;
            ++answered;
            const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header));
            if (error->error != 0 && failure == 0)
                failure = sockdiag::errnoFromCode(error->error);
        }
    }
    return failure;
}

} // namespace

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

int Table::openLog()
{
    // The socket's opener holds the right, as the table's does.
    Raised raised(privilege_);
    if (!raised.ok())
        return EPERM;
    int error = 0;
    log_ = openSocket(error);
    if (!log_)
        return error;
    alignas(nlmsghdr) char request[512];
    const auto configure = [&](uint16_t group, uint16_t attribute, const void* data,
                               size_t length) {
        std::memset(request, 0, sizeof request);
        nlmsghdr* header = mnl_nlmsg_put_header(request);
        header->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
        header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        header->nlmsg_seq = ++sequence_;
        auto* message =
            static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
        message->nfgen_family = AF_UNSPEC;
        message->version = NFNETLINK_V0;
        message->res_id = htons(group);
        mnl_attr_put(header, attribute, length, data);
        return exchange(log_, request, header->nlmsg_len, 1);
    };
    // A group that another socket reads is refused (EPERM; EBUSY for one of ours): the next
    // one is tried.
    const nfulnl_msg_config_cmd bind{NFULNL_CFG_CMD_BIND};
    error = EBUSY;
    for (int i = 0; i < LogGroupsTried && (error == EBUSY || error == EPERM); ++i) {
        logGroup_ = uint16_t(FirstLogGroup + i);
        error = configure(logGroup_, NFULA_CFG_CMD, &bind, sizeof bind);
    }
    if (error == 0) {
        nfulnl_msg_config_mode mode{};
        mode.copy_range = htonl(LogCopyBytes);
        mode.copy_mode = NFULNL_COPY_PACKET;
        error = configure(logGroup_, NFULA_CFG_MODE, &mode, sizeof mode);
    }
    // Left at its default the kernel holds records back for a second.
    const uint32_t flush = htonl(LogFlushCentiseconds);
    const uint32_t threshold = htonl(LogQueueThreshold);
    if (error == 0)
        error = configure(logGroup_, NFULA_CFG_TIMEOUT, &flush, sizeof flush);
    if (error == 0)
        error = configure(logGroup_, NFULA_CFG_QTHRESH, &threshold, sizeof threshold);
    if (error != 0) {
        mnl_socket_close(log_);
        log_ = nullptr;
        return error;
    }
    // From now on it is read without waiting.
    const int fd = mnl_socket_get_fd(log_);
    const timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return 0;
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
    if (!log_ && (error = openLog()) != 0)
        return error;

    for (bool withOwner : {owned, false}) {
        Batch batch(sequence_);
        // A table of the name that no live process owns goes first: add-then-delete works
        // whether there is one or not.
        addTable(batch, NFT_MSG_NEWTABLE, 0, false);
        addTable(batch, NFT_MSG_DELTABLE, 0, false);
        addTable(batch, NFT_MSG_NEWTABLE, withOwner ? NFT_TABLE_F_OWNER : 0, true);
        for (const SetShape& shape : Sets)
            addSet(batch, shape, setCapacity_);
        addFlowSet(batch, Flows4);
        addFlowSet(batch, Flows6);
        for (const char* chain : {LogChain, RefuseChain, RejectUdpChain})
            addChain(batch, chain);
        for (const hold::HoldChain* chain : {&hold::HoldIn, &hold::HoldOut})
            addChain(batch, chain->name);
        for (const Side* side : {&Incoming, &Outgoing}) {
            addChain(batch, side->exempt);
            addChain(batch, side->refuse);
            addChain(batch, side->udp);
            addChain(batch, side->chain);
            addChain(batch, side->base, side->hook);
        }
        for (const auto& [protocol, name] : Unlogged)
            addCounter(batch, name);
        Rule(LogChain).limit(LogRate).log(logGroup_).verdict(NFT_RETURN).addTo(batch);
        for (const auto& [protocol, name] : Unlogged)
            Rule(LogChain).meta(NFT_META_L4PROTO).equals(protocol).counter(name).addTo(batch);
        Rule(RefuseChain).verdict(NFT_JUMP, LogChain).addTo(batch);
        Rule(RefuseChain).reset().addTo(batch);
        Rule(RejectUdpChain).portUnreachable().addTo(batch);
        addSideRules(batch, Incoming);
        addSideRules(batch, Outgoing);
        // What the sides' chains leave unsettled goes to holding, empty while it is off.
        for (const hold::HoldChain* chain : {&hold::HoldIn, &hold::HoldOut})
            Rule(chain->from).verdict(NFT_GOTO, chain->name).addTo(batch);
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
    const char* name = nullptr;
    for (const auto& [counted, counterName] : Unlogged)
        if (counted == protocol)
            name = counterName;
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
    for (const Side* side : {&Incoming, &Outgoing}) {
        flushChain(batch, side->exempt);
        if (on)
            addExemptions(batch, *side, side->exempt);
        flushChain(batch, side->udp);
        addUdpRules(batch, *side, on,
                    (side == &Incoming ? localPorts_ : remotePorts_).ruleNeeded());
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
        hold::addProbe([&](size_t room, const hold::Build& build) { batch.add(room, build); },
                       "varnhold-probe", kind);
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
    hold::addHolding([&](size_t room, const hold::Build& build) { batch.add(room, build); },
                     TableName, kind, queue);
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
    hold::addHoldingOff([&](size_t room, const hold::Build& build) { batch.add(room, build); },
                        TableName);
    const int messages = batch.messages();
    const int error = changed(transact(batch.finish(), messages));
    if (error == 0)
        holding_ = false;
    return error;
}

int Table::remove(std::vector<drop::Refusal>* last)
{
    int error = 0;
    if (created_) {
        Batch batch(sequence_);
        addTable(batch, NFT_MSG_DELTABLE, 0, false);
        error = transact(batch.finish(), 1);
    }
    if (last && log_) {
        // Unbinding the group makes the kernel send what it batched before the request returns;
        // no acknowledgement is asked for, so none is read in place of a record.
        alignas(nlmsghdr) char request[256] = {};
        nlmsghdr* header = mnl_nlmsg_put_header(request);
        header->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
        header->nlmsg_flags = NLM_F_REQUEST;
        header->nlmsg_seq = ++sequence_;
        auto* message =
            static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
        message->nfgen_family = AF_UNSPEC;
        message->version = NFNETLINK_V0;
        message->res_id = htons(logGroup_);
        const nfulnl_msg_config_cmd unbind{NFULNL_CFG_CMD_UNBIND};
        mnl_attr_put(header, NFULA_CFG_CMD, sizeof unbind, &unbind);
        {
            Raised raised(privilege_);
            if (raised.ok())
                mnl_socket_sendto(log_, request, header->nlmsg_len);
        }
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
    if (log_)
        mnl_socket_close(log_);
    socket_ = log_ = nullptr;
}

int Table::logDescriptor() const
{
    return log_ ? mnl_socket_get_fd(log_) : -1;
}

bool Table::readLog(std::vector<drop::Refusal>& refusals)
{
    if (!log_)
        return false;
    // Aligned for netlink headers.
    logBuffer_.resize(LogBuffer / sizeof(nlmsghdr));
    for (;;) {
        const ssize_t got =
            receiveFromKernel(mnl_socket_get_fd(log_), logBuffer_.data(), LogBuffer, MSG_DONTWAIT);
        if (got > 0) {
            parseLogDatagram(logBuffer_.data(), size_t(got), refusals);
            continue;
        }
        // ENOSPC: a datagram larger than any the log group sends; it is passed over.
        if (got < 0 && (errno == EINTR || errno == ENOSPC))
            continue;
        // ENOBUFS: the kernel had more records than the socket could hold; the next are whole.
        if (got < 0 && errno == ENOBUFS)
            continue;
        return got < 0 && errno == EAGAIN;
    }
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

void parseLogDatagram(const void* data, size_t length, std::vector<drop::Refusal>& refusals)
{
    const auto refusable = [](uint8_t protocol) {
        return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP;
    };
    // The messages are read from an aligned copy, whatever the caller's bytes are.
    std::vector<nlmsghdr> aligned(length / sizeof(nlmsghdr) + 1);
    std::memcpy(aligned.data(), data, length);
    int left = int(std::min<size_t>(length, INT32_MAX));
    const uint16_t packetType = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET;
    for (const nlmsghdr* header = aligned.data(); wholeMessage(header, left);
         header = mnl_nlmsg_next(header, &left)) {
        if (header->nlmsg_type != packetType)
            continue;
        std::array<const nlattr*, NFULA_MAX + 1> attributes{};
        const auto keep = [](const nlattr* attribute, void* into) {
            const uint16_t type = mnl_attr_get_type(attribute);
            if (type <= NFULA_MAX)
                (*static_cast<std::array<const nlattr*, NFULA_MAX + 1>*>(into))[type] = attribute;
            return MNL_CB_OK;
        };
        if (mnl_nlmsg_get_payload_len(header) < sizeof(nfgenmsg) ||
            mnl_attr_parse(header, sizeof(nfgenmsg), keep, &attributes) != MNL_CB_OK)
            continue;
        const nlattr* hookAttribute = attributes[NFULA_PACKET_HDR];
        const nlattr* payload = attributes[NFULA_PAYLOAD];
        if (!hookAttribute || !payload ||
            mnl_attr_get_payload_len(hookAttribute) < sizeof(nfulnl_msg_packet_hdr))
            continue;
        nfulnl_msg_packet_hdr packetHeader;
        std::memcpy(&packetHeader, mnl_attr_get_payload(hookAttribute), sizeof packetHeader);
        const auto* packet = static_cast<const uint8_t*>(mnl_attr_get_payload(payload));
        const size_t size = mnl_attr_get_payload_len(payload);

        drop::Refusal refusal;
        refusal.count = 1;
        refusal.outgoing = packetHeader.hook == NF_INET_LOCAL_OUT ? 1 : 0;
        if (packetHeader.hook != NF_INET_LOCAL_OUT && packetHeader.hook != NF_INET_LOCAL_IN)
            continue;
        size_t transport = 0;
        const uint8_t* source = nullptr;
        const uint8_t* destination = nullptr;
        if (size >= 20 && packet[0] >> 4 == 4) {
            const size_t headerLength = size_t(packet[0] & 0x0f) * 4;
            const bool firstFragment = ((packet[6] & 0x1f) | packet[7]) == 0;
            if (headerLength < 20 || !refusable(packet[9]) || !firstFragment)
                continue;
            refusal.family = AF_INET;
            refusal.protocol = packet[9];
            source = packet + 12;
            destination = packet + 16;
            transport = headerLength;
        } else if (size >= 40 && packet[0] >> 4 == 6) {
            refusal.family = AF_INET6;
            source = packet + 8;
            destination = packet + 24;
            // Extension headers before TCP or UDP: hop-by-hop, routing, destination options,
            // and the fragment header of a first fragment.
            uint8_t next = packet[6];
            transport = 40;
            while (!refusable(next) && transport + 8 <= size) {
                if (next == IPPROTO_HOPOPTS || next == IPPROTO_ROUTING || next == IPPROTO_DSTOPTS) {
                    const size_t extension = (size_t(packet[transport + 1]) + 1) * 8;
                    next = packet[transport];
                    transport += extension;
                } else if (next == IPPROTO_FRAGMENT &&
                           ((packet[transport + 2] << 8 | packet[transport + 3]) & 0xfff8) == 0) {
                    next = packet[transport];
                    transport += 8;
                } else {
                    break;
                }
            }
            if (!refusable(next))
                continue;
            refusal.protocol = next;
        } else {
            continue;
        }
        if (transport + 4 > size)
            continue;
        uint16_t sourcePort;
        uint16_t destinationPort;
        std::memcpy(&sourcePort, packet + transport, 2);
        std::memcpy(&destinationPort, packet + transport + 2, 2);
        const size_t addressLength = refusal.family == AF_INET ? 4 : 16;
        std::memcpy(refusal.remote, refusal.outgoing ? destination : source, addressLength);
        refusal.remotePort = refusal.outgoing ? destinationPort : sourcePort;
        refusal.localPort = refusal.outgoing ? sourcePort : destinationPort;
        refusals.push_back(refusal);
    }
}

} // namespace varnhold::blocktable
