// The spool's table of messages, as every tool that keeps or reads a spool.db lays it: a file
// format that vek and the suite both speak, so it is written out here once. Tools keep their own
// tables and indexes beside it; this is the shared table alone.
#pragma once

#include <string_view>

namespace common::spool_schema {

inline constexpr std::string_view table = "messages";

inline constexpr std::string_view id = "id";
inline constexpr std::string_view from_id = "from_id";
inline constexpr std::string_view body = "body";
inline constexpr std::string_view created_at = "created_at";
inline constexpr std::string_view ttl_seconds = "ttl_seconds";
inline constexpr std::string_view delivered = "delivered";

// Byte for byte the text other tools create the table with: SQLite keeps a table's creation
// text (less "IF NOT EXISTS") in its schema, where a reader may compare it.
inline constexpr std::string_view create_messages =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

}  // namespace common::spool_schema
