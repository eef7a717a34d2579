// A one-shot event without payload: raised once, after which every wait returns at
// once. Raising publishes what the raiser wrote before it to every thread that has
// waited. Safe to use from any number of threads.
#ifndef QUELLMARK_BASE_EVENT_H_
#define QUELLMARK_BASE_EVENT_H_

#include <atomic>

namespace quellmark {

class Event {
 public:
  void Raise() {
    raised_.store(true, std::memory_order_release);
    raised_.notify_all();
  }

  void Wait() const { raised_.wait(false, std::memory_order_acquire); }

  bool Raised() const { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};

}  // namespace quellmark

#endif  // QUELLMARK_BASE_EVENT_H_
