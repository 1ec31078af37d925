// The program's entry point, in place of the build machine's Scrt1.o/crt1.o.
// Since glibc 2.34 __libc_start_main runs the executable's constructors
// itself and the start-up code passes it no init function; older glibc
// relies on that function, so this one passes __libc_csu_init, which works
// on both: a newer glibc calls the init it is given instead of its own.
#include <stddef.h>

extern "C" {

using Constructor = void (*)(int, char **, char **);
extern Constructor __init_array_start[] __attribute__((visibility("hidden")));
extern Constructor __init_array_end[] __attribute__((visibility("hidden")));
void _init();

// Runs _init and the constructors; the dynamic loader has already run the
// preinit array, as it does for the executable on every glibc.
__attribute__((visibility("hidden"), used)) void __libc_csu_init(int argc, char **argv, char **envp) {
  _init();
  size_t count = static_cast<size_t>(__init_array_end - __init_array_start);
  for (size_t i = 0; i < count; i++) __init_array_start[i](argc, argv, envp);
}

// Destructors are the dynamic loader's, as with glibc's own start-up code.
__attribute__((visibility("hidden"), used)) void __libc_csu_fini() {}

// The program's main, under a name that C++ lets this file call.
int ProgramMain(int argc, char **argv, char **envp) asm("main");
// The stand-in for glibc's thread_local destructors, where the floor lacks them.
__attribute__((weak, visibility("hidden"))) void RunCallingThreadExits();

// Returns main's status. Then the main thread's thread_local destructors run
// before exit runs any atexit handler, as a glibc that has its own runs them:
// the stand-in's own handler would run only after those registered later.
__attribute__((visibility("hidden"), used)) int StartMain(int argc, char **argv, char **envp) {
  int status = ProgramMain(argc, argv, envp);
  if (RunCallingThreadExits != nullptr) RunCallingThreadExits();
  return status;
}

// Tells the C library that this program uses the current stdio structures.
extern const int _IO_stdin_used;
__attribute__((used)) const int _IO_stdin_used = 0x20001;

}  // extern "C"

// The kernel hands over argc, argv and the environment on the stack and the
// loader's finaliser in rdx; the ABI note names the oldest kernel that glibc
// 2.17 supports.
asm(R"(
	.pushsection .text
	.globl _start
	.type _start, @function
_start:
	.cfi_startproc
	.cfi_undefined rip
	xorl %ebp, %ebp
	movq %rdx, %r9
	popq %rsi
	movq %rsp, %rdx
	andq $-16, %rsp
	pushq %rax
	pushq %rsp
	leaq __libc_csu_fini(%rip), %r8
	leaq __libc_csu_init(%rip), %rcx
	leaq StartMain(%rip), %rdi
	call *__libc_start_main@GOTPCREL(%rip)
	hlt
	.cfi_endproc
	.size _start, . - _start
	.popsection

	.pushsection .data
	.globl __data_start
__data_start:
	.long 0
	.weak data_start
	.set data_start, __data_start
	.popsection

	.pushsection .note.ABI-tag, "a", @note
	.balign 4
	.long 4, 16, 1
	.string "GNU"
	.long 0, 2, 6, 32
	.popsection
)");
