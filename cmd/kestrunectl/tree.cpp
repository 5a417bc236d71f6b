#include "cmd/kestrunectl/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kestrune::ctl {
namespace {

using T = MasterPKITask;

constexpr std::array kTreeFiles{
    TreeFile{"ca.crt", &T::mutable_root_ca_cert},
    TreeFile{"ca.key", &T::mutable_root_ca_key},
    TreeFile{"front-proxy-ca.crt", &T::mutable_front_proxy_ca_cert},
    TreeFile{"front-proxy-ca.key", &T::mutable_front_proxy_ca_key},
    TreeFile{"etcd/ca.crt", &T::mutable_etcd_ca_cert},
    TreeFile{"etcd/ca.key", &T::mutable_etcd_ca_key},
    TreeFile{"cilium/ca.crt", &T::mutable_cilium_ca_cert},
    TreeFile{"cilium/ca.key", &T::mutable_cilium_ca_key},
    TreeFile{"sa.key", &T::mutable_service_account_private_key},
    TreeFile{"mtls/mtls-cluster-ca.crt", &T::mutable_mtls_cluster_ca_cert},
    TreeFile{"mtls/mtls-cluster-ca.key", &T::mutable_mtls_cluster_ca_key},
    TreeFile{"mtls/mtls-api-hosts-ca.crt", &T::mutable_mtls_api_hosts_ca_cert},
    TreeFile{"apiserver.crt", &T::mutable_api_server_cert},
    TreeFile{"apiserver.key", &T::mutable_api_server_key},
    TreeFile{"controller-manager.crt", &T::mutable_controller_manager_cert},
    TreeFile{"controller-manager.key", &T::mutable_controller_manager_key},
    TreeFile{"scheduler.crt", &T::mutable_scheduler_cert},
    TreeFile{"scheduler.key", &T::mutable_scheduler_key},
    TreeFile{"proxy.crt", &T::mutable_proxy_cert},
    TreeFile{"proxy.key", &T::mutable_proxy_key},
    TreeFile{"admin.crt", &T::mutable_admin_cert},
    TreeFile{"admin.key", &T::mutable_admin_key},
    TreeFile{"apiserver-kubelet-client.crt", &T::mutable_kubelet_client_cert},
    TreeFile{"apiserver-kubelet-client.key", &T::mutable_kubelet_client_key},
    TreeFile{"front-proxy-client.crt", &T::mutable_front_proxy_client_cert},
    TreeFile{"front-proxy-client.key", &T::mutable_front_proxy_client_key},
    TreeFile{"etcd/server.crt", &T::mutable_etcd_server_cert},
    TreeFile{"etcd/server.key", &T::mutable_etcd_server_key},
    TreeFile{"etcd/peer.crt", &T::mutable_etcd_peer_cert},
    TreeFile{"etcd/peer.key", &T::mutable_etcd_peer_key},
    TreeFile{"etcd/healthcheck-client.crt", &T::mutable_etcd_healthcheck_cert},
    TreeFile{"etcd/healthcheck-client.key", &T::mutable_etcd_healthcheck_key},
    TreeFile{"apiserver-etcd-client.crt", &T::mutable_etcd_api_client_cert},
    TreeFile{"apiserver-etcd-client.key", &T::mutable_etcd_api_client_key},
    TreeFile{"cilium/hubble-base.crt", &T::mutable_cilium_hubble_base_cert},
    TreeFile{"cilium/hubble-base.key", &T::mutable_cilium_hubble_base_key},
    TreeFile{"cilium/hubble-relay.crt", &T::mutable_cilium_hubble_relay_cert},
    TreeFile{"cilium/hubble-relay.key", &T::mutable_cilium_hubble_relay_key},
    TreeFile{"mtls/mtls-server-masters.crt", &T::mutable_mtls_server_masters_cert},
    TreeFile{"mtls/mtls-server-masters.key", &T::mutable_mtls_server_masters_key},
    TreeFile{"mtls/mtls-client-masters.crt", &T::mutable_mtls_client_masters_cert},
    TreeFile{"mtls/mtls-client-masters.key", &T::mutable_mtls_client_masters_key},
};

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the whole file at `path` into `out`. Returns false with `out`
// untouched when the file does not exist.
errors::Result<bool> readTreeFile(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(errors::Error::FromErrno("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(errors::Error::FromErrno("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(errors::Errorf("read {}: not a regular file", path));
  }
  if (static_cast<size_t>(st.st_size) > kMaxTreeFileSize) {
    return std::unexpected(errors::Errorf("read {}: larger than {} bytes", path, kMaxTreeFileSize));
  }
  std::string contents;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    contents.append(buf, static_cast<size_t>(n));
    if (contents.size() > kMaxTreeFileSize) {
      return std::unexpected(
          errors::Errorf("read {}: larger than {} bytes", path, kMaxTreeFileSize));
    }
  }
  out = std::move(contents);
  return true;
}

}  // namespace

std::span<const TreeFile> TreeFiles() { return kTreeFiles; }

errors::Result<MasterPKITask> ReadTask(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(errors::Error::FromErrno("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(errors::Errorf("read {}: not a directory", dir));
  }
  MasterPKITask task;
  size_t found = 0;
  for (const TreeFile& file : kTreeFiles) {
    std::string path = dir;
    if (!path.ends_with('/')) path += '/';
    path += file.path;
    auto read = readTreeFile(path, *(task.*file.field)());
    if (!read) return std::unexpected(read.error());
    if (*read) ++found;
  }
  if (found == 0) {
    return std::unexpected(errors::Errorf("no file of a PKI tree found in {}", dir));
  }
  return task;
}

}  // namespace kestrune::ctl
