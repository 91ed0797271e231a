// Owners of libssh handles, each released exactly once.
#pragma once

#include <memory>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

namespace kelpo::deployment {

struct SessionFree {
  void operator()(ssh_session session) const {
    ssh_disconnect(session);  // a no-op when the socket was never connected
    ssh_free(session);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

struct ChannelFree {
  void operator()(ssh_channel channel) const { ssh_channel_free(channel); }  // closes an open channel first
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct SftpFree {
  void operator()(sftp_session sftp) const { sftp_free(sftp); }
};
using SftpPtr = std::unique_ptr<sftp_session_struct, SftpFree>;

// Used only on paths that already report another failure; a successful
// transfer closes the file explicitly and checks the result.
struct SftpFileClose {
  void operator()(sftp_file file) const { sftp_close(file); }
};
using SftpFilePtr = std::unique_ptr<sftp_file_struct, SftpFileClose>;

struct SftpAttributesFree {
  void operator()(sftp_attributes attributes) const { sftp_attributes_free(attributes); }
};
using SftpAttributesPtr = std::unique_ptr<sftp_attributes_struct, SftpAttributesFree>;

}  // namespace kelpo::deployment
