// One host per state folder. The host that owns a folder holds an exclusive
// lock on the file kInstanceLockName in it for its whole life (the system
// drops the lock when the process ends, however it ends) and keeps the
// instance record (instance_record.h) beside it.
//
// claimInstance, in a loop bounded by `wait`:
//   1. tries the lock without waiting; once it has it, the folder is this
//      process's (the record's port is taken again when free);
//   2. otherwise another process holds the lock: when the record's process
//      is another one that is alive and its URL answers as this user's
//      Ovela (host_probe.h), that host is the one to hand over to;
//   3. otherwise (the holder is starting or ending) it sleeps a moment and
//      tries again.
// Taking the lock and then writing the record makes two launches at the
// same moment end with one owner: the other waits until the owner answers.
// When the bound passes with the lock still held by a host that never
// answers, this process serves all the same and replaces the record, so
// that later launches hand over to it.
//
// Platforms without the lock (Windows, macOS) get a claim that behaves as
// before there was one: nothing to hand over to, any free port, no record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "instance/instance_record.h"

namespace ovela {

inline constexpr std::string_view kInstanceLockName = "instance.lock";

struct ClaimSettings {
  // How long a launch waits for the lock's holder to answer.
  std::chrono::milliseconds wait{5000};
  // Whether the host of a record answers as Ovela (host_probe.h by default).
  std::function<bool(const InstanceRecord&)> answers;
};

class InstanceClaim {
 public:
  // The running host's page URL, when this launch is to hand over to it.
  const std::optional<std::string>& runningUrl() const { return runningUrl_; }

  // The listen address for this host: 127.0.0.1 and the port of the record
  // when that port is free, else a free port the system picks. The port is
  // held for this process from here on (a socket bound to it without
  // listening), so nothing else takes it before the server binds it; the
  // server binds it all the same, as both sockets allow the address's reuse.
  std::string reserveListenAddress();

  // Writes the record of this process and the reserved port through a
  // temporary file and a rename, mode 0600. Without a reserved port (or on
  // a platform without the lock) it writes nothing.
  Status publish();

  // Set when the lock could not be used (its file could not be opened):
  // the host then starts as it would with an explicit listen address.
  const std::optional<Error>& problem() const { return problem_; }

  // What the platform's claim holds (the lock, the port), with the function
  // that releases it.
  struct Impl;
  using ImplHandle = std::unique_ptr<Impl, void (*)(Impl*)>;
  InstanceClaim(ImplHandle impl, std::optional<std::string> runningUrl,
                std::optional<Error> problem)
      : impl_(std::move(impl)), runningUrl_(std::move(runningUrl)), problem_(std::move(problem)) {}

 private:
  ImplHandle impl_;
  std::optional<std::string> runningUrl_;
  std::optional<Error> problem_;
};

// `stateFolder` must exist (the state store creates it).
InstanceClaim claimInstance(const std::string& stateFolder, ClaimSettings settings = {});

}  // namespace ovela
