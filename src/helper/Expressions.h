#pragma once

// The helper's nf_tables messages: a transaction's batch, the table's objects (table, chains,
// sets, counters, set elements) and rules built expression by expression. It knows nothing of
// what the table is for (BlockTable.cpp). No Qt here; libmnl and libnftnl only.

#include "helper/BlockTable.h"
#include "shared/DropProtocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
// Before the Linux headers, which define what it would otherwise define again.
#include <netinet/in.h>

#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <memory>
#include <vector>

namespace varnhold::blocktable {

struct SetShape {
    drop::BlockSet set;
    const char* name;
    uint32_t type;
    uint32_t length;
    uint32_t id; // the set's id within the batch that makes it
};

// A set that rules add to: the UDP flows refused lately, keyed by remote address, local
// address, remote port and local port, each in a 32-bit slot of the key.
struct FlowShape {
    const char* name;
    uint32_t type;
    uint32_t length;
    uint32_t id;
    uint32_t addressLength;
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

ObjectPtr counterObject(const char* name);
void addCounter(Batch& batch, const char* name);
void addTable(Batch& batch, uint16_t type, uint32_t flags, bool withFlags,
              const char* table = TableName);
// A regular chain, or a base chain on `hook` at `priority` when `hook` is not negative.
void addChain(Batch& batch, const char* name, int hook = -1, int32_t priority = 0,
              const char* table = TableName);
void deleteChain(Batch& batch, const char* name);
// A set of the table, keyed by `type` of `length` bytes, sent as one NEWSET message, refusing
// elements past `size`: a hash the kernel resizes as it fills ("dynamic", which rules may add
// to), or with `resizable` false, one the kernel makes at once for `size` elements.
void addHashSet(Batch& batch, const char* name, uint32_t type, uint32_t length, uint32_t id,
                uint32_t flags, uint32_t size, uint64_t timeoutMs = 0, bool resizable = true);
// Adds `count` elements to the set (NFT_MSG_NEWSETELEM), removes them (DELSETELEM), or with
// DELSETELEM and no elements empties it.
void addElements(Batch& batch, uint16_t type, const SetShape& shape, const uint8_t* elements,
                 uint32_t count);
// Removes every rule of a chain.
void flushChain(Batch& batch, const char* chain);

// One rule, expression by expression; every value goes through register 1, but for the parts of
// a flow's key, which go to 32-bit registers one after another.
class Rule {
public:
    explicit Rule(const char* chain, const char* table = TableName) : rule_(nftnl_rule_alloc())
    {
        nftnl_rule_set_str(rule_.get(), NFTNL_RULE_TABLE, table);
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
        const uint32_t words = shape.addressLength / 4;
        payload(NFT_PAYLOAD_NETWORK_HEADER, remote, shape.addressLength, NFT_REG32_00);
        payload(NFT_PAYLOAD_NETWORK_HEADER, local, shape.addressLength, NFT_REG32_00 + words);
        payload(NFT_PAYLOAD_TRANSPORT_HEADER, remotePort, 2, NFT_REG32_00 + 2 * words);
        return payload(NFT_PAYLOAD_TRANSPORT_HEADER, localPort, 2, NFT_REG32_00 + 2 * words + 1);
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
        nftnl_expr_set_u32(e, NFTNL_EXPR_LOG_SNAPLEN, uint32_t(drop::LogRecordBytes));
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
    // To the netfilter queue `number` alone, neither bypass nor fail-open (HoldRules.h says
    // why): the queue expression, or the NFQUEUE target through the compatibility expression.
    Rule& queue(bool expression, uint16_t number);
    Rule& verdict(int verdict, const char* chain = nullptr)
    {
        nftnl_expr* e = expression("immediate");
        nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
        nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, uint32_t(verdict));
        if (chain)
            nftnl_expr_set_str(e, NFTNL_EXPR_IMM_CHAIN, chain);
        return *this;
    }

    nftnl_rule* get() const { return rule_.get(); }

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

} // namespace varnhold::blocktable
