// Which event loop takes the next connection or task: the type by which the HTTP
// server and the sweeps are handed the loops of service/io_runtime.h (IoRuntime::Spread)
// without depending on the runtime that owns them.
#ifndef QUELLMARK_BASE_NEXT_LOOP_H_
#define QUELLMARK_BASE_NEXT_LOOP_H_

#include <functional>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quellmark {

// Picks the loop for the next connection or task; safe from any thread.
using NextLoop = std::function<boost::asio::io_context&()>;

}  // namespace quellmark

#endif  // QUELLMARK_BASE_NEXT_LOOP_H_
