/*
 * Fills libnftnl objects for tables, chains, sets and counters, and has the batch serialize each
 * at its end, as one acknowledged message. The batch runs the builder inside `add`, so an object
 * need only live until that call returns. Set elements skip the object step and are written as raw
 * attributes. Nothing is sent to the kernel from these functions, so a refusal shows only once the
 * finished batch is sent. Calls become messages in the order they are made: a table must precede
 * its chains and sets, and those the rules that name them.
 */
#include "helper/Expressions.h"

#include <algorithm>
#include <cstdlib>
#include <linux/netfilter.h>
#include <linux/netfilter/xt_NFQUEUE.h>

namespace varnhold::blocktable {

// Sets only what identifies the counter, with no packet or byte count, so one made from it starts
// at zero.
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
        // Create carries no NLM_F_EXCL, so a counter that already has this name is no error.
        nlmsghdr* header =
            nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWOBJ, NFPROTO_INET, Create, sequence);
        nftnl_obj_nlmsg_build_payload(header, counter.get());
        return header;
    });
}

// `type` picks the operation: NFT_MSG_NEWTABLE may create the table, while for other types the
// message asks only for an acknowledgement.
void addTable(Batch& batch, uint16_t type, uint32_t flags, bool withFlags, const char* name)
{
    TablePtr table(nftnl_table_alloc());
    nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, name);
    nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
    // Without `withFlags` the attribute is left out altogether, which is not the same message as
    // one with flags of 0.
    if (withFlags)
        nftnl_table_set_u32(table.get(), NFTNL_TABLE_FLAGS, flags);
    batch.add(512, [&](char* at, uint32_t sequence) {
        nlmsghdr* header = nftnl_nlmsg_build_hdr(
            at, type, NFPROTO_INET, type == NFT_MSG_NEWTABLE ? Create : NLM_F_ACK, sequence);
        nftnl_table_nlmsg_build_payload(header, table.get());
        return header;
    });
}

void addChain(Batch& batch, const char* name, int hook, int32_t priority, const char* table)
{
    ChainPtr chain(nftnl_chain_alloc());
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, table);
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_NAME, name);
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    // Without these attributes the chain sees no packets by itself, only those a rule jumps or
    // goes to it with.
    if (hook >= 0) {
        nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_HOOKNUM, uint32_t(hook));
        nftnl_chain_set_s32(chain.get(), NFTNL_CHAIN_PRIO, priority);
        nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TYPE, "filter");
        // A packet that reaches the end of the base chain without a verdict passes.
        nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    }
    batch.add(512, [&](char* at, uint32_t sequence) {
        nlmsghdr* header =
            nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWCHAIN, NFPROTO_INET, Create, sequence);
        nftnl_chain_nlmsg_build_payload(header, chain.get());
        return header;
    });
}

// The kernel refuses to delete a chain that a rule still jumps to, and the whole transaction fails
// with it, so such rules have to go earlier in the batch.
void deleteChain(Batch& batch, const char* name)
{
    ChainPtr chain(nftnl_chain_alloc());
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, TableName);
    nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_NAME, name);
    nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    batch.add(512, [&](char* at, uint32_t sequence) {
        nlmsghdr* header =
            nftnl_nlmsg_build_hdr(at, NFT_MSG_DELCHAIN, NFPROTO_INET, NLM_F_ACK, sequence);
        nftnl_chain_nlmsg_build_payload(header, chain.get());
        return header;
    });
}

void addHashSet(Batch& batch, const char* name, uint32_t type, uint32_t length, uint32_t id,
                uint32_t flags, uint32_t size, uint64_t timeoutMs, bool resizable)
{
    SetPtr set(nftnl_set_alloc());
    nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, TableName);
    nftnl_set_set_str(set.get(), NFTNL_SET_NAME, name);
    nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, type);
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, length);
    // Rules in the same batch refer to the set by this id as well as by name, since it is not yet
    // committed when they are read.
    nftnl_set_set_u32(set.get(), NFTNL_SET_ID, id);
    nftnl_set_set_u32(set.get(), NFTNL_SET_FLAGS, (resizable ? NFT_SET_EVAL : 0) | flags);
    // A timeout of 0 means elements never expire. For any other value the caller's `flags` must
    // include NFT_SET_TIMEOUT, or the kernel rejects the set.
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

// The attributes are written straight into the batch,
// without an object per element, in messages of at most MaxSetElements elements: a message's
// list of elements is one attribute, whose length has 16 bits.
void addElements(Batch& batch, uint16_t type, const SetShape& shape, const uint8_t* elements,
                 uint32_t count)
{
    // Each element costs three attribute headers (list entry, key, value) of 4 bytes plus its
    // padded key: 12 + 4 = 16 bytes for a 2-byte port, 12 + 16 = 28 for an IPv6 address.
    const size_t perElement = 3 * MNL_ATTR_HDRLEN + MNL_ALIGN(shape.length);
    static_assert(drop::MaxSetElements * (3 * MNL_ATTR_HDRLEN + 16) < 65536 - 16);
    const uint16_t flags = type == NFT_MSG_NEWSETELEM ? Create : NLM_F_ACK;
    uint32_t first = 0;
    // The body runs at least once, so a `count` of 0 still sends one message. One element more
    // than MaxSetElements gives two messages, the second with a single element.
    do {
        const uint32_t n = std::min(count - first, drop::MaxSetElements);
        // The 256 bytes cover the message headers, the two names and the list's own header.
        batch.add(256 + size_t(n) * perElement, [&](char* at, uint32_t sequence) {
            nlmsghdr* header = nftnl_nlmsg_build_hdr(at, type, NFPROTO_INET, flags, sequence);
            mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_TABLE, TableName);
            mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_SET, shape.name);
            // With no element list, a DELSETELEM message empties the set.
            if (n == 0)
                return header;
            nlattr* list = mnl_attr_nest_start(header, NFTA_SET_ELEM_LIST_ELEMENTS);
            // Keys lie back to back in `elements`, `shape.length` bytes apart without padding.
            for (const uint8_t* key = elements + size_t(first) * shape.length;
                 key != elements + size_t(first + n) * shape.length; key += shape.length) {
                nlattr* element = mnl_attr_nest_start(header, NFTA_LIST_ELEM);
                nlattr* keyNest = mnl_attr_nest_start(header, NFTA_SET_ELEM_KEY);
                mnl_attr_put(header, NFTA_DATA_VALUE, shape.length, key);
                // Closing a nest computes its length from the current end of the message, so the
                // inner one is closed before the outer.
                mnl_attr_nest_end(header, keyNest);
                mnl_attr_nest_end(header, element);
            }
            mnl_attr_nest_end(header, list);
            return header;
        });
        first += n;
    } while (first < count);
}

Rule& Rule::queue(bool expression, uint16_t number)
{
    if (expression) {
        // The parameter `expression` hides the member function of that name, hence `this->`.
        nftnl_expr* e = this->expression("queue");
        nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_NUM, number);
        nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_TOTAL, 1);
        nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_FLAGS, 0);
        return *this;
    }
    nftnl_expr* e = this->expression("target");
    nftnl_expr_set_str(e, NFTNL_EXPR_TG_NAME, "NFQUEUE");
    // The revision tells the kernel how to read the info block, so it must stay in step with
    // xt_NFQ_info_v3 below.
    nftnl_expr_set_u32(e, NFTNL_EXPR_TG_REV, 3);
    // libnftnl keeps the pointer it is given and frees it with the expression.
    auto* info = static_cast<xt_NFQ_info_v3*>(std::calloc(1, sizeof(xt_NFQ_info_v3)));
    info->queuenum = number;
    info->queues_total = 1;
    info->flags = 0;
    // Ownership of `info` passes to the expression here, so it must come from the malloc family
    // and not be freed by this function.
    nftnl_expr_set(e, NFTNL_EXPR_TG_INFO, info, sizeof *info);
    return *this;
}

// The rule names a table and chain but no handle, which makes the kernel delete all the chain's
// rules. The chain itself stays, so jumps to it remain valid and it can be refilled in the same
// batch.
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

} // namespace varnhold::blocktable
