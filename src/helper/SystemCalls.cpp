#include "helper/SystemCalls.h"

#include <cstddef>
#include <cstdint>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <vector>

namespace varnhold::helper {

namespace {

#if defined(__x86_64__)
constexpr uint32_t Architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t Architecture = AUDIT_ARCH_AARCH64;
#else
#error "the drop helper's seccomp filter knows x86-64 and arm64 only"
#endif

// The calls the helper, libc's allocator, libcap, libmnl and the C++ runtime make once the
// helper has given up its privileges; socket() is checked on its own, for netlink.
constexpr long Allowed[] = {
    SYS_read,         SYS_write,          SYS_close,           SYS_ppoll,   SYS_recvmsg,
    SYS_recvfrom,     SYS_sendto,         SYS_sendmsg,         SYS_bind,    SYS_setsockopt,
    SYS_getsockopt,   SYS_getsockname,    SYS_capget,          SYS_capset,  SYS_clock_gettime,
    SYS_gettimeofday, SYS_getpid,         SYS_gettid,          SYS_exit,    SYS_exit_group,
    SYS_rt_sigreturn, SYS_rt_sigprocmask, SYS_restart_syscall, SYS_brk,     SYS_mmap,
    SYS_munmap,       SYS_mremap,         SYS_mprotect,        SYS_madvise, SYS_futex,
    SYS_fcntl,
#ifdef SYS_poll
    SYS_poll,
#endif
};

constexpr uint32_t Offset(size_t offset)
{
    return uint32_t(offset);
}

} // namespace

bool confineSystemCalls()
{
    std::vector<sock_filter> program;
    const auto add = [&](sock_filter instruction) { program.push_back(instruction); };
    // Another architecture's numbers (or x32's) mean other calls: none is allowed.
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Offset(offsetof(seccomp_data, arch))));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Architecture, 1, 0));
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Offset(offsetof(seccomp_data, nr))));
#if defined(__x86_64__)
    add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    for (const long number : Allowed) {
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(number), 0, 1));
        add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    // socket(AF_NETLINK, type, protocol) alone, and of the netlink protocols only the two the
    // helper speaks: sock_diag for drops, netfilter for the table and its log. Any other (the
    // routing one could take a link down) is refused. Each argument is read by its low 32 bits
    // (an int).
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(SYS_socket), 0, 6));
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Offset(offsetof(seccomp_data, args[0]))));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(AF_NETLINK), 0, 4));
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Offset(offsetof(seccomp_data, args[2]))));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(NETLINK_SOCK_DIAG), 1, 0));
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(NETLINK_NETFILTER), 0, 1));
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));

    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

} // namespace varnhold::helper
