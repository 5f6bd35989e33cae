// Authentication of connections: the Authenticator of a channel makes the credential that the
// first request of a connection carries, the server's verifies it, and the AuthContext holds what
// the server learned about the peer. A connection is authenticated once; every later request on
// it shares the result (Socket::FightAuthentication).

#pragma once

#include <string>

#include "base/endpoint.h"

namespace zelno {
namespace rpc {

// What a server knows of an authenticated client. Filled once per connection by the server's
// verifier through Socket::mutable_auth_context(); owned by the socket and read-only afterwards.
class AuthContext {
public:
    AuthContext() : _is_service(false) {}

    const std::string& user() const { return _user; }
    const std::string& group() const { return _group; }
    const std::string& roles() const { return _roles; }
    const std::string& starter() const { return _starter; }
    // The client is a service rather than a person.
    bool is_service() const { return _is_service; }

    void set_user(const std::string& user) { _user = user; }
    void set_group(const std::string& group) { _group = group; }
    void set_roles(const std::string& roles) { _roles = roles; }
    void set_starter(const std::string& starter) { _starter = starter; }
    void set_is_service(bool is_service) { _is_service = is_service; }

private:
    bool _is_service;
    std::string _user;
    std::string _group;
    std::string _roles;
    std::string _starter;
};

// Makes and checks credentials. One object serves many connections from many threads at once, so
// implementations keep no per-call state. Not owned by the channels or servers that use it: it
// must outlive them.
class Authenticator {
public:
    virtual ~Authenticator() {}

    // The credential that the first request of a new connection carries. 0 on success.
    virtual int GenerateCredential(std::string* auth_str) const = 0;

    // Checks a credential received from client_addr; on success fills *out (may be null) and
    // returns 0. Any other value refuses the connection.
    virtual int VerifyCredential(const std::string& auth_str, const base::EndPoint& client_addr,
                                 AuthContext* out) const = 0;
};

}  // namespace rpc
}  // namespace zelno
