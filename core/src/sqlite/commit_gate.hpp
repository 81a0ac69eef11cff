#pragma once

// A gate on the commits of a library file: while a check of the file runs, every commit of a
// gated connection into it waits for the check; once the check has found the file damaged, they
// are refused (commit_gate.cpp).

#include <optional>
#include <string>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::sqlite {

// Puts the commits of `connection` behind the gate of its database file, until it closes.
void gate_commits(Connection& connection);

// A check of the library file `file` (a connection's full file name) begins: its gated commits
// wait from now on until every check begun has answered.
void hold_commits(const std::string& file);

// A check begun with hold_commits answered: with `refusal`, the file's gated commits are refused
// from now on with that text; without it, they go through.
void answer_commits(const std::string& file, std::optional<std::string> refusal);

// The text a commit of `db` was refused with, when the gate refused it.
std::optional<std::string> commit_refusal(sqlite3* db);

}  // namespace quillora::core::sqlite
