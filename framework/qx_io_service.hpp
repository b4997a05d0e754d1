#pragma once
// The one event-loop type of the program.
#include <boost/asio/io_context.hpp>

typedef boost::asio::io_context qx_io_service_t;
