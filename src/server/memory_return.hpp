#pragma once
// Gives memory back to the system once a burst of pages or requests is over. glibc's allocator
// keeps the pages of blocks freed inside its heaps, and of large blocks freed once it has raised
// its mmap threshold to their size: after ten thousand pages or a flood of unfinished requests
// the process would stay at its peak. A timer watches the accounts of what pages and requests
// hold; when they have given back enough since the last time, malloc_trim(0) returns every free
// page of every heap. It runs on `trimmer` (the agents' threads), so that the walk over the
// heaps holds up no page's thread. bench/README.md ("Memory given back") has the measurements
// that chose this over jemalloc and mimalloc.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "base/pages_memory.hpp"
#include "net/request_memory.hpp"

namespace palaverly::server {

void returnMemoryAfterBursts(boost::asio::io_context& ioc, boost::asio::any_io_executor trimmer,
                             base::PagesMemory& pages, net::RequestMemory& requests);

}  // namespace palaverly::server
