// What a product can do to the suite through its process: send it a signal (its parent is
// getppid() away), or reach its descriptors and memory through /proc/PPID.
#pragma once

namespace support {

// For the suite's main, before its first test. Every signal whose default would end or stop the
// suite and that the harness does not take as an interruption (SIGUSR1, SIGUSR2, SIGALRM,
// SIGPROF, SIGXFSZ, SIGTSTP, SIGTTIN, SIGTTOU, the real-time signals, ...) is ignored from now
// on, so a product's stray signal costs at most its own test; the child-process module starts
// every product with all dispositions at their defaults and no signal blocked. A signal with a
// handler already (a sanitizer's, the interrupt hook's) is left alone; so are SIGKILL and SIGSTOP,
// which nothing can catch. The suite also stops being dumpable, so an unprivileged product can
// neither open /proc/PPID/fd/1 to write into the report nor read the suite's memory.
// Throws std::system_error naming the step that failed.
void keep_products_from_reaching_the_suite();

}  // namespace support
