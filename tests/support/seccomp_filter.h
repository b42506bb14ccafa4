#pragma once

// A seccomp filter for tests (Linux): makes chosen system calls of the calling thread, and of the
// processes it forks afterwards, fail, kill the process, or wait for a supervisor. That is how a
// test plays an older kernel (close_range missing), a /proc that cannot be listed, a process
// killed at an exact step, or an exec that hangs.
//
// The filter is installed on the calling thread only, never on the whole process, and stays with
// that thread for its life: install it on a thread (or a forked process) of the test's own.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vt::test {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0; // not supported: installSyscallFilter fails
#endif

struct SyscallRule {
	long number;     // SYS_...
	uint32_t action; // SECCOMP_RET_...; see failWith for an errno
};

constexpr uint32_t failWith(int error)
{
	return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
}

// Installs the rules on the calling thread; every other system call is allowed. Returns 0, or with
// listener the descriptor on which calls answered with SECCOMP_RET_USER_NOTIF arrive; -1 when the
// kernel refuses (errno says why).
inline int installSyscallFilter(const std::vector<SyscallRule> &rules, bool listener = false)
{
	if (kAuditArch == 0) {
		errno = ENOSYS;
		return -1;
	}
	std::vector<sock_filter> program;
	program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
	// Another architecture's calls (a 32-bit one) pass untouched.
	program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
	program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
	for (const SyscallRule &rule : rules) {
		program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(rule.number), 0, 1));
		program.push_back(BPF_STMT(BPF_RET | BPF_K, rule.action));
	}
	program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

	sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
	if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return -1;
	const long result =
	    ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, listener ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0, &fprog);
	return result < 0 ? -1 : static_cast<int>(result);
}

} // namespace vt::test
