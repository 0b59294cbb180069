#pragma once
// Gives memory back to the system once a burst of pages or requests is over. glibc's allocator
// keeps what is freed inside its heaps: the free pages among the blocks still in use, and, once
// a large block freed has raised its mmap threshold to that size, the large blocks that follow,
// which it then takes from the heaps too (a heap's top beyond the threshold is never trimmed).
// After ten thousand pages or a flood of unfinished frames the process would stay at its peak.
// bench/README.md ("Memory given back") has the measurements that chose this over jemalloc and
// mimalloc.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "base/pages_memory.hpp"
#include "net/request_memory.hpp"
#include "server/ticker.hpp"

namespace palaverly::server {

// Fixes the allocator's mmap threshold at 256 KiB, before any thread starts: a history, a batch
// past that, a frame being received are mappings of their own, which go back as they are freed.
// The blocks of the fan-out are far smaller.
void mapLargeBlocksAlways();

// A timer watches the accounts of what pages and requests hold; once they have given back enough
// since the last time and nothing more goes, malloc_trim(0) returns every free page of every heap.
// It runs on `trimmer` (the agents' threads), so that the walk over the heaps holds up no page.
// Until the ticker is stopped.
std::unique_ptr<Ticker> returnMemoryAfterBursts(boost::asio::io_context& ioc, boost::asio::any_io_executor trimmer,
                                                base::PagesMemory& pages, net::RequestMemory& requests);

}  // namespace palaverly::server
