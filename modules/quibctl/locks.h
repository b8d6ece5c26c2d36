// Scoped holders for the POSIX locks the plug-in takes.
#pragma once

#include "quib/guards.hpp"

namespace qbctl {

using quibmod::MutexLock;
using quibmod::ReadLock;
using quibmod::WriteLock;

}  // namespace qbctl
