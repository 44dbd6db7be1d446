// Telling whether a folder may have changed without asking for each file:
// a build checks its code tables this way with one call instead of one
// per table.
#pragma once

#include <cstdint>
#include <string>

namespace plataforma {

// Watches the entries of one folder: created, removed, renamed, written,
// their attributes changed. Where a change could go unseen (no
// notifications, a file system other machines write to, events lost, the
// folder removed) the watch is off or says "changed". One caller at a time.
class VigiaPasta {
public:
    explicit VigiaPasta(const std::string& pasta);
    ~VigiaPasta();
    VigiaPasta(const VigiaPasta&) = delete;
    VigiaPasta& operator=(const VigiaPasta&) = delete;

    // False when the folder's changes cannot be seen this way: each file
    // must then be looked at every time.
    bool ativa() const { return descritor_ >= 0; }
    // A number that stays the same as long as nothing in the folder
    // changed since it was first given, and moves on any change (always,
    // while the watch is off). A change made before this call returns is
    // counted by it or by the next call.
    std::uint64_t geracao();

private:
    void vigia();
    void para();

    std::string pasta_;
    // The folder's file system notifies every change: a watch that went
    // off (the folder removed) is set up again at the next call.
    bool local_ = false;
    int descritor_ = -1;
    std::uint64_t processo_ = 0;  // the fork count the watch was made in
    std::uint64_t geracao_ = 1;
};

}  // namespace plataforma
