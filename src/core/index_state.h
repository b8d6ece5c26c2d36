// What the storages can keep: the storage index's state after a reading,
// told on standard output when storages are configured but nothing will
// be stored, and read by the reports (storage_index_state, quib/config.h).
#pragma once

namespace quib {

// Records the outcome of opening the storage index (`opened`), with the
// reason when it did not open, and warns when storages are configured.
// Runs in the configuration cycle under config_lock held for writing.
void note_storage_index(bool opened);

}  // namespace quib
