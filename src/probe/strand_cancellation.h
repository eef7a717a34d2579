// Cancelling a probe that runs on a strand of its own.
//
// Given a cancellation slot whose signal is emitted on another executor, Asio's
// co_spawn forwards an emission by posting to the strand a call that refers to the
// spawned operation's own signal; when the operation ends before that call runs (a
// probe that fails at once just as its client leaves), the call reaches freed memory.
// Here the emission goes to the strand through a signal that the posted call keeps
// alive, and on the strand co_spawn's forwarding runs at once, while the operation, if
// it still runs, holds its signal.
#ifndef QUELLMARK_PROBE_STRAND_CANCELLATION_H_
#define QUELLMARK_PROBE_STRAND_CANCELLATION_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

namespace quellmark::probe {

// Lives in the frame of the coroutine that awaits the operation on `strand`, and is
// made and destroyed on the executor that emits the signal behind `outer`.
class StrandCancellation {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  StrandCancellation(boost::asio::cancellation_slot outer, const Strand& strand) : outer_(outer) {
    if (!outer_.is_connected()) return;
    outer_.assign([signal = signal_, strand](boost::asio::cancellation_type type) {
      boost::asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  StrandCancellation(const StrandCancellation&) = delete;
  StrandCancellation& operator=(const StrandCancellation&) = delete;
  ~StrandCancellation() {
    if (outer_.is_connected()) outer_.clear();
  }

  // The slot to bind to the operation spawned on the strand; unconnected when `outer`
  // is, so that the operation is then never cancelled.
  boost::asio::cancellation_slot Slot() const {
    return outer_.is_connected() ? signal_->slot() : boost::asio::cancellation_slot();
  }

 private:
  boost::asio::cancellation_slot outer_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_ =
      std::make_shared<boost::asio::cancellation_signal>();
};

}  // namespace quellmark::probe

#endif  // QUELLMARK_PROBE_STRAND_CANCELLATION_H_
