#pragma once
// The built-in Space Types every store holds: seeded at opening, kept by a
// backup import (which replaces only the others) with their fixed names.

#include <array>
#include <cstdint>
#include <string_view>

namespace quenvale::core {

struct SystemSpaceType {
  std::string_view id;
  std::string_view name;
  std::int64_t sort_order;
};

inline constexpr std::array<SystemSpaceType, 7> kSystemSpaceTypes{{
    {"space_type_engineering", "Engineering", 10},
    {"space_type_course", "Course", 20},
    {"space_type_travel", "Travel", 30},
    {"space_type_client", "Client", 40},
    {"space_type_writing", "Writing", 50},
    {"space_type_personal", "Personal", 60},
    {"space_type_other", "Other", 70},
}};

}  // namespace quenvale::core
