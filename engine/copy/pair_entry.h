#pragma once

// One file of the pair as a change to the pair knows it: its names in the folder that receives it,
// where it stands, and its new copy as it was flushed. The copy fills it in; the commit and the
// repair move it from step to step.

#include "core/commit_record.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace km {

// Where one file of the pair stands during a change.
enum class Place {
    Staged, // the new copy under its temporary name; the previous file (if any) in place
    Aside, // the new copy under its temporary name, the previous file under its previous name
    Done, // the new copy in place; the previous file (if any) under its previous name
};

struct PairEntry {
    int folder = -1; // the folder the file is renamed in, the one that holds the record; not owned
    QByteArray target; // the file's name in its folder
    QByteArray temporary; // the new copy's name until it is put in place
    // The previous file's name once it is set aside: beside the new one, or a relative path into
    // a folder of its own where the run keeps it.
    QByteArray previous;
    bool existed = false; // whether there was a previous file
    std::optional<CopyIdentity> copy; // the new copy as it was flushed
    Place place = Place::Staged;
};

// The pair, "data.mdb" first, and where a backup writes one, its sums file third: all of them are
// put in place by one change.
using PairEntries = std::vector<PairEntry>;

} // namespace km
