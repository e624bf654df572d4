// The JSON document of one discovery request (file systems, interfaces),
// owned for the length of the request.
#pragma once

#include "kvrjson/json.h"

class discovery_json {
 public:
  discovery_json() { kvr_json_init(&j_, 4096); }
  ~discovery_json() { kvr_json_free(&j_); }
  discovery_json(const discovery_json &) = delete;
  discovery_json &operator=(const discovery_json &) = delete;
  kvr_json *get() { return &j_; }

 private:
  kvr_json j_;
};
