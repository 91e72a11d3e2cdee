#pragma once
// An alternate signal stack for the calling thread, so that a stack overflow on it still
// reaches the crash recorder's handler: a fault on an exhausted stack can only be handled
// on another one, and the alternate stack is a property of each thread.
//
//   void MyThread::run() {
//     k5::installCrashStack();   // first thing at every thread entry point
//     ...
//   }
//
// Threads: call at the start of each thread the program creates (not from a real-time
// callback: it maps memory). The stack is released when the thread ends. Calling it again
// on the same thread does nothing. A failure leaves the thread as it was (its crashes
// other than an overflow are still recorded).
namespace k5 {

void installCrashStack();

}  // namespace k5
