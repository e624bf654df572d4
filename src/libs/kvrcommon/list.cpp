#include "kvrcommon/list.h"

std::vector<std::string> kvr_split_list(std::string_view list) {
  std::vector<std::string> entries;
  for (size_t pos = 0;; pos++) {
    size_t comma = list.find(',', pos);
    entries.emplace_back(list.substr(pos, comma - pos));
    if ((pos = comma) == std::string_view::npos) return entries;
  }
}
