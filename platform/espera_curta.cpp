/*
 * Gives one turn of a busy wait the processor's pause or yield hint, or only a compiler fence on
 * other targets.
 */
#include "platform/espera_curta.h"

#include <atomic>

namespace plataforma {

void pausa_de_giro() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace plataforma
