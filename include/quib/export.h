/* quib plug-in ABI: QUIB_API marks what the core library exports.  The core
 * is built with hidden visibility, so a name a plug-in may use is exported
 * only when its declaration here carries QUIB_API; everything else stays
 * inside libquibcore.so and cannot collide with a plug-in's own names. */
#ifndef QUIB_EXPORT_H
#define QUIB_EXPORT_H

#define QUIB_API __attribute__((visibility("default")))

#endif
