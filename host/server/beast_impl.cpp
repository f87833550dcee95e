// The one translation unit that compiles Beast's and Asio SSL's implementation.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
