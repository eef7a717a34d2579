// The one translation unit that compiles Asio and Beast for the whole program, so
// that other files include only their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
