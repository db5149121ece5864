// The bundle's file work (hashing, writing, linking, reading manifests) runs on one pool of threads
// made once per process, never on threads made per call, nor on the transfer loops.
#pragma once

#include <cstddef>
#include <functional>

namespace quibel::bundle {

// Threads of the pool.
unsigned file_work_threads();

// Thread: any. Runs `task` on the pool; an exception it throws is logged and dropped.
void post_file_work(std::function<void()> task);

// Runs fn(i) for every i below `count` on the pool and the calling thread, and returns once all
// have run. The first exception is thrown again on the calling thread; once one is thrown, the
// indices not yet taken are skipped. Never call it from a task of the pool.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

}  // namespace quibel::bundle
