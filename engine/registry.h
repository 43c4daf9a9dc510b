// The socket registry: every live socket object of the process, in order of construction.
//
// The registry holds plain references and owns nothing. An object joins it when its `file`
// base is constructed and leaves it when that base is destroyed, after the socket is closed.
#pragma once

#include <cstddef>
#include <vector>

namespace kelvara {

class file;

class registry {
  public:
    void add(file* object) { objects_.push_back(object); }
    // Linear search from the head by identity; also clears the object's place in a running
    // dispatch snapshot so that the pump never calls into a destroyed object.
    void remove(file* object);

    std::size_t count() const { return objects_.size(); }
    auto begin() const { return objects_.begin(); }
    auto end() const { return objects_.end(); }

    // The pump's dispatch snapshot while the poll step runs, else null.
    std::vector<file*>* snapshot = nullptr;

  private:
    std::vector<file*> objects_;
};

// Never destroyed: the objects still registered when the process ends stay reachable (they are
// not destroyed at exit either).
extern registry& socket_registry;

}  // namespace kelvara
