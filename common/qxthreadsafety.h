// Lock annotations that clang checks with -Wthread-safety: which lock guards
// a field, which lock a function needs held, which it takes or lets go.
// Other compilers see nothing.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef QX_THREAD_ANNOTATION
#define QX_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define CAPABILITY(name) QX_THREAD_ANNOTATION(capability(name))
// A class that holds a lock for its lifetime (or, released in its
// constructor, lets go of one for it).
#define SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define GUARDED_BY(lock) QX_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer points to is, only with the lock held.
#define PT_GUARDED_BY(lock) QX_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller must hold the locks.
#define REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them).
#define EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the locks (none named: this object) and returns
// holding them.
#define ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function lets go of the locks (none named: this object).
#define RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(lock) QX_THREAD_ANNOTATION(lock_returned(lock))
// The function's body is not checked; only where the analysis cannot follow
// the locking, with a comment that says why.
#define NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)
