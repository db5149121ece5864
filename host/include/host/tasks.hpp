// The async runtime: a worker pool for tasks, a blocking pool for file, keychain and install work,
// and the clock loops sleep on (injectable, so tests run hour-long loops in microseconds).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace host {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Sleeps for `d` or until `stop` is requested; returns false when it was stopped.
  virtual bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

class Tasks {
 public:
  virtual ~Tasks() = default;
  // Thread: any. Runs `task` on a worker of the async runtime. Once the application stops, a task
  // not yet started is dropped unrun (destroyed), also one spawned then; those running end on their own.
  virtual void spawn(std::function<void()> task) = 0;
  // Thread: any. Runs `loop`, a task that lasts as long as the application and spends it sleeping on
  // clock(), on a thread of its own: it never holds a worker, so async tasks keep running however
  // few the workers. It must end once stopping() is requested.
  virtual void spawn_loop(std::function<void()> loop) = 0;
  // Thread: any. Runs `task` on the blocking pool (file work, keychain calls, installs); dropped as
  // spawn's are once the application stops.
  virtual void spawn_blocking(std::function<void()> task) = 0;
  virtual Clock& clock() = 0;
  // Requested when the main loop has ended; loops stop on it, and so does every wait of a task.
  virtual std::stop_token stopping() const = 0;
};

}  // namespace host
