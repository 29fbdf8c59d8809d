// nginx on 127.0.0.1 as the origin of end-to-end HTTP tests: it serves the files under Root(),
// stores what is PUT under /up/ (201 Created), and takes a POST to /post/NAME by storing its
// body as /up/NAME (it answers as the PUT did).
//
//   testing_support::Nginx origin;
//   origin.WriteFile("big", bytes);                   // GET http://127.0.0.1:PORT/big
//   auto stored = origin.ReadFile("up/x");            // after a PUT to /up/x
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testing/testing.hpp"

namespace testing_support {

class Nginx {
 public:
  // Fails the test (naming the package) when nginx is missing; Ready() tells whether it runs.
  Nginx();
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const;
  // The directory it serves.
  std::string Root() const { return dir_.Join("www"); }
  void WriteFile(const std::string& name, const std::string& content) const;
  // The content of a served file, "" when there is none.
  std::string ReadFile(const std::string& name) const;
  // What nginx logged about errors (its error log).
  std::string Log() const;

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Peer> peer_;
  bool ready_ = false;
};

}  // namespace testing_support
