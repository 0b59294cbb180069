#pragma once
// The users file is read again when it changes, so that `palaverly user add`, `remove` and
// `reset` take effect in a running server, and on SIGHUP (log_rotation.hpp). A change is seen by
// a check of the file's inode, size and modification time once a second: one stat(), which
// also sees a file replaced by rename (the way every writer here replaces it) or by an editor,
// with no descriptor held on a directory that an operator may move, as inotify would need.
#include <boost/asio/io_context.hpp>
#include <memory>

#include "server/ticker.hpp"
#include "services/people.hpp"

namespace palaverly::server {

// From now on until the ticker is stopped; null when the server has no users file.
std::unique_ptr<Ticker> watchUsersFile(boost::asio::io_context& ioc, services::People& people);

// Reads the users file again and logs how it went; a file that does not read leaves the list
// as it was.
void rereadUsersFile(services::People& people);

}  // namespace palaverly::server
