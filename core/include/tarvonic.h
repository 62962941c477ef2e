#ifndef TARVONIC_H
#define TARVONIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A newly allocated NUL-terminated version text; the caller owns it (free). */
char* tarvonic_version(void);

/* Runs the instance until it ends, and returns only once it has let go of its listeners,
   devices and threads. A start with the id of a running instance ends that one first and starts
   when it is gone. Returns 0 after a normal end, 69 when the instance registry is unusable or
   the system refuses the instance's threads, 78 for refused arguments (a null pointer included) or
   a failed start. */
int32_t tarvonic_startup(uint16_t instance_id, const char* home_dir, const char* config_path,
                         const char* key);

/* 1 when the signal was queued for the instance, else 0. */
int32_t tarvonic_shutdown(uint16_t instance_id);
int32_t tarvonic_reload(uint16_t instance_id);

#ifdef __cplusplus
}
#endif

#endif
