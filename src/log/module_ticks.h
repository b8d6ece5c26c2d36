// mod_tick of every module in module-chain order, provided by the module
// framework.  Weak so that the core runs (without ticks) before it exists.
#pragma once

extern "C" void call_mod_tick_chain(void) __attribute__((weak));
