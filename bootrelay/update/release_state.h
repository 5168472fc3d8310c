// What the newest accepted signed release was, kept beside the executable (a folder only
// administrators can write, never TRL or TEMP) between runs: one line,
// "tvstate1 key=<16 hex> counter=<N> signed=<S> header=<128 hex>".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bootrelay/update/list_signature.h"
#include "platform/error.h"
#include "platform/file_system.h"

namespace bootrelay {

// The state file's one line, with its LF.
[[nodiscard]] std::string FormatReleaseState(const SignedReleaseState& state);

// The state of a state file's bytes: exactly one line as FormatReleaseState writes it (a final
// CR LF taken too); nullopt for anything else.
[[nodiscard]] std::optional<SignedReleaseState> ParseReleaseState(std::string_view text);

// Reads the state file `name` in `folder`. True with `*state` empty when there is none (a first
// run, a reinstall); false, with `error`, when it cannot be read or is not a state file (then
// the build's minimum counter is all that counts). At most 4 KiB are read.
[[nodiscard]] bool ReadReleaseState(platform::Directory& folder, const std::filesystem::path& name,
                                    std::optional<SignedReleaseState>* state,
                                    platform::Error* error);

// Replaces the state file `name` in `folder` in one step: written to "<name>.part", flushed, then
// renamed over it, so a crash leaves the old state or the new one, never a part of either.
[[nodiscard]] bool WriteReleaseState(platform::Directory& folder, const std::filesystem::path& name,
                                     const SignedReleaseState& state, platform::Error* error);

}  // namespace bootrelay
