// Boost.Asio's handler machinery uses std::atomic_thread_fence, which GCC
// warns about under ThreadSanitizer (-Wtsan) at the fence's own location in
// <atomic>; the warning must be off before that header is first read.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "flow/IThreadPool.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "flow/Platform.h"
#include "flow/Trace.h"
#include "flow/network.h"

namespace {

class ThreadPool final : public IThreadPool, public ThreadUnsafeReferenceCounted<ThreadPool> {
public:
    struct Thread {
        Thread(ThreadPool* pool, IThreadPoolReceiver* userObject) : pool(pool), userObject(userObject) {}

        void run();

        ThreadPool* pool;
        // Null once the thread has ended; read by `stop` only after the join.
        IThreadPoolReceiver* userObject;
        THREAD_HANDLE handle{};

        // The receiver of the pool thread that is running.
        static thread_local IThreadPoolReceiver* threadUserObject;
    };

    // What the pool queues: runs its action once, or cancels it when the
    // queue discards it (or posting fails).
    class ActionWrapper {
    public:
        explicit ActionWrapper(ThreadAction* action) noexcept : action(action) {}
        ActionWrapper(ActionWrapper&& other) noexcept : action(other.action) { other.action = nullptr; }
        ActionWrapper(const ActionWrapper&) = delete;
        ActionWrapper& operator=(const ActionWrapper&) = delete;
        ~ActionWrapper() {
            if (action)
                action->cancel();
        }

        void operator()() {
            ThreadAction* a = action;
            action = nullptr;
            try {
                (*a)(Thread::threadUserObject);
            } catch (...) {
                a->cancel();
                throw;
            }
        }

    private:
        ThreadAction* action;
    };

    ThreadPool(int stackSize, int threadPriority)
      : workGuard(boost::asio::make_work_guard(context)), stackSize(stackSize), threadPriority(threadPriority) {}

    ~ThreadPool() override {
        // Threads added after the stop found the context stopped and ended at
        // once; join them so that none is left unjoined.
        for (Thread* t : threads) {
            waitThread(t->handle);
            delete t;
        }
        // Without the guard and with the context gone, every action still
        // queued is destroyed unrun, which cancels it.
        workGuard.reset();
    }

    Future<Void> getError() const override { return Never(); }

    void addThread(IThreadPoolReceiver* receiver, char const* name) override {
        threads.push_back(new Thread(this, receiver));
        Thread* t = threads.back();
        t->handle = g_network->startThread(&ThreadPool::start, t, stackSize, name);
    }

    void post(ThreadAction* action) override { boost::asio::post(context, ActionWrapper(action)); }

    Future<Void> stop(Error const&) override {
        if (state.load(std::memory_order_acquire) == stateShutDown)
            return Void();
        addref();
        context.stop();
        // Release: a pool thread that finishes an action reads it with
        // acquire and leaves its loop.
        state.store(stateShutDown, std::memory_order_release);
        for (Thread* t : threads) {
            waitThread(t->handle);
            if (t->userObject != nullptr && !isAssertDisabled(__LINE__)) {
                // Nothing may throw past here: report like ASSERT, then abort.
                try {
                    (void)internal_error_impl("!userObject", __FILE__, __LINE__);
                } catch (...) {
                }
                std::abort();
            }
            delete t;
        }
        threads.clear();
        delref();
        return Void();
    }

    bool isCoro() const override { return false; }
    void addref() override { ThreadUnsafeReferenceCounted<ThreadPool>::addref(); }
    void delref() override {
        if (!delref_no_destroy())
            return;
        // Stop holds its own reference while it runs; raise the count again so
        // that reference cannot bring it back to 0 inside stop.
        ThreadUnsafeReferenceCounted<ThreadPool>::addref();
        stop(Error(error_code_success));
        if (delref_no_destroy())
            delete this;
    }

    static void* start(void* thread) {
        static_cast<Thread*>(thread)->run();
        return nullptr;
    }

private:
    static constexpr int32_t stateRunning = 0;
    static constexpr int32_t stateShutDown = 2;

    std::vector<Thread*> threads;
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard;
    // Read by the pool threads, written by the owner: shared, so atomic.
    std::atomic<int32_t> state{ stateRunning };
    int32_t stackSize;
    int32_t threadPriority;
};

thread_local IThreadPoolReceiver* ThreadPool::Thread::threadUserObject = nullptr;

void ThreadPool::Thread::run() {
    setThreadPriority(pool->threadPriority);
    threadUserObject = userObject;
    try {
        userObject->init();
        while (pool->context.run_one() != 0 && pool->state.load(std::memory_order_acquire) == stateRunning) {
        }
    } catch (const Error& e) {
        TraceEvent(SevError, "ThreadPoolError").error(e);
    }
    delete userObject;
    userObject = nullptr;
    threadUserObject = nullptr;
}

} // namespace

Reference<IThreadPool> createGenericThreadPool(int stackSize, int threadPriority) {
    return Reference<IThreadPool>(new ThreadPool(stackSize, threadPriority));
}

void DummyThreadPool::post(ThreadAction* action) {
    Optional<Error> failure;
    try {
        (*action)(thread);
        return;
    } catch (const Error& e) {
        failure = e;
    } catch (...) {
        failure = Error(error_code_unknown_error);
    }
    // A throwing action was not disposed of by its own call.
    action->cancel();
    // `errors` holds one failure: the first is kept.
    if (errors.canBeSet())
        errors.sendError(failure.get());
}
