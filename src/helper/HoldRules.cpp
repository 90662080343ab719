#include "helper/HoldRules.h"

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/if_arp.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/xt_NFQUEUE.h>
#include <memory>

namespace varnhold::hold {

namespace {

constexpr uint16_t Create = NLM_F_CREATE | NLM_F_ACK;

struct AnswerChain {
    const char* name;
    int hook;
};
constexpr std::array<AnswerChain, 2> AnswerChains{{
    {"answer-in", NF_INET_LOCAL_IN},
    {"answer-out", NF_INET_LOCAL_OUT},
}};

constexpr const char* ProbeChain = "probe";

struct RuleFree {
    void operator()(nftnl_rule* rule) const { nftnl_rule_free(rule); }
};
using RulePtr = std::unique_ptr<nftnl_rule, RuleFree>;

// The few expressions the holding rules are made of; every value goes through register 1.
class Rule {
public:
    Rule(const char* table, const char* chain) : rule_(nftnl_rule_alloc())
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
    Rule& equals(const void* value, uint32_t length)
    {
        nftnl_expr* e = expression("cmp");
        nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
        nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, value, length);
        return *this;
    }
    Rule& equals(uint8_t value) { return equals(&value, 1); }
    Rule& verdict(int verdict)
    {
        nftnl_expr* e = expression("immediate");
        nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
        nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, uint32_t(verdict));
        return *this;
    }
    Rule& reset()
    {
        nftnl_expr* e = expression("reject");
        nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, NFT_REJECT_TCP_RST);
        nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, 0);
        return *this;
    }
    // To the queue, one queue only, neither bypass nor fail-open (HoldRules.h says why).
    Rule& queue(QueueKind kind, uint16_t number)
    {
        if (kind == QueueKind::Expression) {
            nftnl_expr* e = expression("queue");
            nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_NUM, number);
            nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_TOTAL, 1);
            nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_FLAGS, 0);
        } else {
            nftnl_expr* e = expression("target");
            nftnl_expr_set_str(e, NFTNL_EXPR_TG_NAME, "NFQUEUE");
            nftnl_expr_set_u32(e, NFTNL_EXPR_TG_REV, 3);
            // libnftnl keeps the pointer it is given and frees it with the expression.
            auto* info = static_cast<xt_NFQ_info_v3*>(std::calloc(1, sizeof(xt_NFQ_info_v3)));
            info->queuenum = number;
            info->queues_total = 1;
            info->flags = 0;
            nftnl_expr_set(e, NFTNL_EXPR_TG_INFO, info, sizeof *info);
        }
        return *this;
    }

    nftnl_rule* get() const { return rule_.get(); }

    void put(const Put& put) const
    {
        put(1024, [&](char* at, uint32_t sequence) {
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

// The rule that queues: only a SYN without ACK that its side's chain left unsettled reaches the
// hold chain.
Rule queueRule(const char* table, const HoldChain& chain, QueueKind kind, uint16_t queue)
{
    Rule rule(table, chain.name);
    rule.meta(NFT_META_L4PROTO).equals(uint8_t(IPPROTO_TCP)).queue(kind, queue);
    return rule;
}

void putChain(const Put& put, uint16_t type, const char* table, const char* name, int hook)
{
    nftnl_chain* chain = nftnl_chain_alloc();
    nftnl_chain_set_str(chain, NFTNL_CHAIN_TABLE, table);
    nftnl_chain_set_str(chain, NFTNL_CHAIN_NAME, name);
    nftnl_chain_set_u32(chain, NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    if (hook >= 0 && type == NFT_MSG_NEWCHAIN) {
        nftnl_chain_set_u32(chain, NFTNL_CHAIN_HOOKNUM, uint32_t(hook));
        nftnl_chain_set_s32(chain, NFTNL_CHAIN_PRIO, AnswerPriority);
        nftnl_chain_set_str(chain, NFTNL_CHAIN_TYPE, "filter");
        nftnl_chain_set_u32(chain, NFTNL_CHAIN_POLICY, NF_ACCEPT);
    }
    put(512, [&](char* at, uint32_t sequence) {
        nlmsghdr* header = nftnl_nlmsg_build_hdr(
            at, type, NFPROTO_INET, type == NFT_MSG_NEWCHAIN ? Create : NLM_F_ACK, sequence);
        nftnl_chain_nlmsg_build_payload(header, chain);
        return header;
    });
    nftnl_chain_free(chain);
}

void putFlush(const Put& put, const char* table, const char* chain)
{
    Rule rule(table, chain);
    put(512, [&](char* at, uint32_t sequence) {
        nlmsghdr* header =
            nftnl_nlmsg_build_hdr(at, NFT_MSG_DELRULE, NFPROTO_INET, NLM_F_ACK, sequence);
        nftnl_rule_nlmsg_build_payload(header, rule.get());
        return header;
    });
}

void putTable(const Put& put, uint16_t type, const char* name)
{
    nftnl_table* table = nftnl_table_alloc();
    nftnl_table_set_str(table, NFTNL_TABLE_NAME, name);
    nftnl_table_set_u32(table, NFTNL_TABLE_FAMILY, NFPROTO_INET);
    put(512, [&](char* at, uint32_t sequence) {
        nlmsghdr* header = nftnl_nlmsg_build_hdr(
            at, type, NFPROTO_INET, type == NFT_MSG_NEWTABLE ? Create : NLM_F_ACK, sequence);
        nftnl_table_nlmsg_build_payload(header, table);
        return header;
    });
    nftnl_table_free(table);
}

} // namespace

const char* queueKindName(QueueKind kind)
{
    switch (kind) {
    case QueueKind::Expression:
        return "queue expression";
    case QueueKind::Target:
        return "NFQUEUE target";
    case QueueKind::None:
        break;
    }
    return "none";
}

void addHolding(const Put& put, const char* table, QueueKind kind, uint16_t queue)
{
    const uint16_t loopback = ARPHRD_LOOPBACK;
    const uint32_t mark = RefuseMark;
    for (const HoldChain* chain : {&HoldIn, &HoldOut}) {
        putFlush(put, table, chain->name);
        // Loopback goes back to the base chain, which accepts it.
        Rule(table, chain->name)
            .meta(chain->incoming ? NFT_META_IIFTYPE : NFT_META_OIFTYPE)
            .equals(&loopback, sizeof loopback)
            .verdict(NFT_RETURN)
            .put(put);
        queueRule(table, *chain, kind, queue).put(put);
    }
    for (const AnswerChain& chain : AnswerChains) {
        putChain(put, NFT_MSG_NEWCHAIN, table, chain.name, chain.hook);
        putFlush(put, table, chain.name);
        // Every packet of the hook passes here while holding is on: the mark is looked at first.
        Rule(table, chain.name)
            .meta(NFT_META_MARK)
            .equals(&mark, sizeof mark)
            .meta(NFT_META_L4PROTO)
            .equals(uint8_t(IPPROTO_TCP))
            .reset()
            .put(put);
    }
}

void addHoldingOff(const Put& put, const char* table)
{
    for (const HoldChain* chain : {&HoldIn, &HoldOut})
        putFlush(put, table, chain->name);
    for (const AnswerChain& chain : AnswerChains) {
        putFlush(put, table, chain.name);
        putChain(put, NFT_MSG_DELCHAIN, table, chain.name, -1);
    }
}

void addProbe(const Put& put, const char* probeTable, QueueKind kind)
{
    putTable(put, NFT_MSG_NEWTABLE, probeTable);
    putChain(put, NFT_MSG_NEWCHAIN, probeTable, ProbeChain, -1);
    Rule(probeTable, ProbeChain).queue(kind, 0).put(put);
    putTable(put, NFT_MSG_DELTABLE, probeTable);
}

std::string queueRuleText(const char* table, const HoldChain& chain, QueueKind kind, uint16_t queue)
{
    const Rule rule = queueRule(table, chain, kind, queue);
    std::array<char, 2048> text{};
    nftnl_rule_snprintf(text.data(), text.size(), rule.get(), NFTNL_OUTPUT_DEFAULT, 0);
    return text.data();
}

} // namespace varnhold::hold
