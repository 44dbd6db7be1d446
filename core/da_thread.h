// One object of type T for each thread, made on the thread's first use and
// destroyed when the thread ends.
//
// A thread may still call in while it ends, after its object is gone: a
// buffer let go by another thread-local object's destructor, or a record
// logged from what runs at process exit on the main thread. Such a call
// gets nothing, and the caller works without the object (frees at once,
// uses a buffer of its own). The state lives in a flag of its own, which
// has no destructor, so that it can still be read then.
#pragma once

namespace da_thread {

template <typename T>
class Objeto {
public:
    // The calling thread's object, made now if it is the first use; nothing
    // once the thread's object is destroyed.
    static T* obtem() {
        if (estado() == Estado::Destruido) return nullptr;
        thread_local Caixa caixa;
        return &caixa.objeto;
    }

    // The calling thread's object when it already exists; never makes one.
    static T* existente() { return estado() == Estado::Vivo ? obtem() : nullptr; }

private:
    enum class Estado : unsigned char { Novo, Vivo, Destruido };

    static Estado& estado() {
        thread_local Estado e = Estado::Novo;
        return e;
    }

    struct Caixa {
        Caixa() { estado() = Estado::Vivo; }
        // Set before the object goes: what its destructor frees may call in.
        ~Caixa() { estado() = Estado::Destruido; }
        T objeto;
    };
};

}  // namespace da_thread
