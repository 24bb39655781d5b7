// A preload library that counts, per thread name, the calls the runner's hand-over is made of:
// reads and writes (8-byte ones apart: those are event signals and their resets), polls, heap
// allocations and Qt's posted events. For the runner's per-chunk figures:
//   LD_PRELOAD=build-bench/bench/libvelmora_callcount.so build-bench/bench/bench_runner runner-only
// Counts are printed to standard error at exit. Each thread counts into its own slot and folds
// it into the table under its final name when it ends (the runner names its threads only after
// they have started), so counting costs no lock and no system call.
#include <atomic>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/types.h>

class QObject;
class QEvent;

extern "C" void* __libc_malloc(size_t);
extern "C" ssize_t __read(int, void*, size_t);
extern "C" ssize_t __write(int, const void*, size_t);
extern "C" int __poll(pollfd*, nfds_t, int);

namespace {

enum Counter { Reads, EventReads, Writes, EventWrites, Polls, Mallocs, Posts, CounterCount };
const char* const CounterNames[CounterCount] = {"read", "read 8 B", "write",    "write 8 B",
                                                "poll", "malloc",   "postEvent"};

struct Slot {
    long counts[CounterCount] = {};
};

struct Row {
    char name[16];
    long counts[CounterCount];
};

constexpr int MaxRows = 64;
Row Table[MaxRows];
std::atomic<int> TableRows{0};
pthread_mutex_t TableLock = PTHREAD_MUTEX_INITIALIZER;
pthread_key_t ExitKey;
pthread_once_t KeyOnce = PTHREAD_ONCE_INIT;

void Fold(Slot& slot) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_mutex_lock(&TableLock);
    int row = 0;
    const int rows = TableRows.load();
    while (row < rows && std::strcmp(Table[row].name, name) != 0)
        ++row;
    if (row == rows && rows < MaxRows) {
        std::memcpy(Table[row].name, name, sizeof name);
        TableRows.store(rows + 1);
    }
    if (row < MaxRows)
        for (int c = 0; c < CounterCount; ++c)
            Table[row].counts[c] += slot.counts[c];
    pthread_mutex_unlock(&TableLock);
    slot = Slot{};
}

void ThreadEnds(void* slot) {
    Fold(*static_cast<Slot*>(slot));
}

thread_local Slot Mine;
thread_local bool Registered = false;

void Count(Counter c) {
    // pthread_setspecific allocates on first use per thread: count nothing until it is done.
    if (!Registered) {
        Registered = true;
        pthread_once(&KeyOnce, [] { pthread_key_create(&ExitKey, ThreadEnds); });
        pthread_setspecific(ExitKey, &Mine);
    }
    ++Mine.counts[c];
}

__attribute__((destructor)) void PrintTable() {
    Fold(Mine); // the main thread's own
    std::fprintf(stderr, "%-16s", "thread");
    for (const char* n : CounterNames)
        std::fprintf(stderr, " %11s", n);
    std::fprintf(stderr, "\n");
    for (int r = 0; r < TableRows.load(); ++r) {
        std::fprintf(stderr, "%-16s", Table[r].name);
        for (long v : Table[r].counts)
            std::fprintf(stderr, " %11ld", v);
        std::fprintf(stderr, "\n");
    }
}

} // namespace

extern "C" void* malloc(size_t size) {
    Count(Mallocs);
    return __libc_malloc(size);
}

extern "C" ssize_t read(int fd, void* buf, size_t size) {
    Count(size == 8 ? EventReads : Reads);
    return __read(fd, buf, size);
}

extern "C" ssize_t write(int fd, const void* buf, size_t size) {
    Count(size == 8 ? EventWrites : Writes);
    return __write(fd, buf, size);
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
    Count(Polls);
    return __poll(fds, count, timeout);
}

// QCoreApplication::postEvent(QObject*, QEvent*, int), forwarded to Qt's own.
extern "C" void _ZN16QCoreApplication9postEventEP7QObjectP6QEventi(QObject* receiver, QEvent* event,
                                                                   int priority) {
    using Fn = void (*)(QObject*, QEvent*, int);
    static const Fn real = reinterpret_cast<Fn>(
        dlsym(RTLD_NEXT, "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi"));
    Count(Posts);
    real(receiver, event, priority);
}
