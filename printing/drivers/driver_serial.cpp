/*
 * Implements the port layer shared by the serial printer drivers, and the generic ESC/POS driver
 * built on it. configuraPorta reads the keys, (re)opens the port and applies the mode; estaPronto
 * can open the port late and runs the make's preparaImpressora when it does. Received bytes
 * collect in one buffer: recebidos_ marks the end of what came from the port and posicao_ the next
 * byte handed out. Both return to zero once every byte was handed out, so the space is reused.
 * drena, disponiveis, le, leByte and aguardaByte fill and consume the buffer, while recebeResposta
 * clears it and collects a query reply.
 */
#include "printing/drivers/driver_serial.h"

#include "core/texto.h"
#include "platform/relogio.h"
#include "printing/drivers/espera.h"

#include <algorithm>
#include <cstring>

namespace {

// A write is never allowed to wait longer than this, whatever the
// time-outs say (both totals 0 would mean "no limit").
constexpr std::uint32_t LIMITE_ESCRITA_MS = 30000;

}  // namespace

DriverIO::~DriverIO() = default;

bool DriverIO::pausa(std::chrono::milliseconds duracao) const { return pausa_interrompivel(duracao, parada_); }

// The receive buffer is allocated at full size once. Its size is the capacity that drena,
// aguardaByte and recebeResposta respect.
DriverIOPortaSerial::DriverIOPortaSerial() : recepcao_(TAMANHO_RECEPCAO) {}

DriverIOPortaSerial::~DriverIOPortaSerial() { porta_.fecha(parada()); }

bool DriverIOPortaSerial::configuraPorta(std::string_view configuracao) {
    bool abrir = false;
    // Without PUERTO the port keeps its state: an open port gets the mode applied again, and a
    // closed one makes the call return false.
    for (const ItemConfiguracao& item : le_itens_configuracao(configuracao, 127)) {
        if (item.chave == "PUERTO") {
            abrir = true;
            caminho_ = corta_valor(item.valor, LIMITE_PORTA);
        } else if (item.chave == "BAUD") {
            modo_ = corta_valor(item.valor, LIMITE_MODO);
        } else if (item.chave == "TIMEOUT") {
            // TIMEOUT fills tempos_ in order from comma-separated numbers, so "0,0,0,2,50" sets
            // the write multiplier to 2 ms and the constant to 50 ms. Extra numbers are ignored,
            // absent ones keep their value, and text that is not a number reads as 0.
            const std::vector<std::string> numeros = divide_texto(item.valor, ",");
            for (std::size_t i = 0; i < tempos_.size() && i < numeros.size(); ++i)
                tempos_[i] = static_cast<std::uint32_t>(std::strtoul(numeros[i].c_str(), nullptr, 10));
        } else if (item.chave == "MODELO") {
            // chooses the driver; nothing to keep
        } else {
            leItemExtra(item);
        }
    }
    if (abrir) {
        // A reopen first closes the current port, without the stop flag.
        porta_.fecha(nullptr);
        abrePorta();
    }
    if (!porta_.aberta()) return false;
    return aplicaModo();
}

bool DriverIOPortaSerial::abrePorta() {
    // Bytes from an earlier port are dropped. abriu_ is set only when the open succeeded.
    limpaRecepcao();
    const std::optional<std::string> caminho = caminho_porta_serial(caminho_);
    if (!caminho || !porta_.abre(*caminho)) return false;
    abriu_ = true;
    return true;
}

bool DriverIOPortaSerial::aplicaModo() {
    const std::optional<ModoSerial> modo = le_modo_serial(modo_);
    return modo && porta_.aplicaModo(*modo);
}

void DriverIOPortaSerial::limpaRecepcao() {
    recebidos_ = 0;
    posicao_ = 0;
}

bool DriverIOPortaSerial::drena() {
    if (!porta_.aberta()) return false;
    // Reads until the buffer is full, a read returns nothing, or a read fails. A full buffer is
    // not an error; the rest stays in the port.
    while (recebidos_ < recepcao_.size()) {
        const long n = porta_.leAgora(recepcao_.data() + recebidos_, recepcao_.size() - recebidos_);
        if (n < 0) return false;
        if (n == 0) break;
        recebidos_ += static_cast<std::uint32_t>(n);
    }
    return true;
}

bool DriverIOPortaSerial::estaPronto() {
    if (!porta_.aberta()) {
        if (abriu_ || !abrePorta()) return false;
        // A mode the port refuses leaves it ready, as at construction.
        aplicaModo();
        preparaImpressora();
        // The port is checked again after preparaImpressora runs.
        if (!porta_.aberta()) return false;
    }
    if (drena()) return true;
    // A failed drain closes the port, and since abriu_ is set it stays closed.
    fechaPorta();
    return false;
}

std::uint32_t DriverIOPortaSerial::disponiveis() {
    drena();
    // Counts only unread bytes, after draining what waits.
    return recebidos_ - posicao_;
}

std::uint32_t DriverIOPortaSerial::le(unsigned char* destino, std::uint32_t maximo) {
    const std::uint32_t n = std::min(disponiveis(), maximo);
    if (n == 0) return 0;
    // A null destination discards the bytes. Once every received byte is handed out, the buffer
    // restarts at 0.
    if (destino != nullptr) std::memcpy(destino, recepcao_.data() + posicao_, n);
    posicao_ += n;
    if (posicao_ == recebidos_) limpaRecepcao();
    return n;
}

unsigned char DriverIOPortaSerial::leByte() {
    // With no byte waiting this returns 0, which a caller cannot tell from a received zero. The
    // slot read is zeroed.
    if (disponiveis() == 0) return 0;
    const unsigned char b = recepcao_[posicao_];
    recepcao_[posicao_] = 0;
    if (++posicao_ == recebidos_) limpaRecepcao();
    return b;
}

bool DriverIOPortaSerial::aguardaByte(std::uint32_t segundos) {
    // Waits at most segundos for one byte and reads only that byte. It returns false when the port
    // is closed, the buffer is full, the wait ends empty, or the read does not return exactly one
    // byte.
    if (disponiveis() > 0) return true;
    if (!porta_.aberta() || recebidos_ >= recepcao_.size()) return false;
    if (!porta_.aguardaEntrada(segundos * 1000, parada())) return false;
    const long n = porta_.leAgora(recepcao_.data() + recebidos_, 1);
    if (n != 1) return false;
    ++recebidos_;
    return true;
}

std::uint32_t DriverIOPortaSerial::recebeResposta(std::uint32_t quantidade, std::uint32_t milissegundos,
                                                  std::uint32_t polls, std::uint32_t pausaPoll, bool usaTerminador,
                                                  unsigned char terminador) {
    if (!porta_.aberta()) return 0;
    // Zeroes the used bytes and one more, and each read below leaves the last buffer byte free, so
    // the reply stays zero-terminated.
    std::fill(recepcao_.begin(), recepcao_.begin() + std::min<std::size_t>(recebidos_ + 1, recepcao_.size()), 0);
    limpaRecepcao();
    // With polls 0, a 100 ms wait gives 20 polls and anything under 5 ms gives 100. Each idle poll
    // sleeps pausaPoll, so with the 10 ms of recebe a 100 ms reply may wait about 200 ms.
    if (polls == 0) polls = milissegundos < 5 ? 100 : milissegundos / 5;
    for (std::uint32_t i = 0; i < polls && !interrompido(); ++i) {
        const std::uint32_t fila = porta_.naFilaEntrada();
        if (fila > 0) {
            const std::size_t espaco = recepcao_.size() - 1 - recebidos_;
            // Each read takes at most 100 bytes. Collecting stops once quantidade bytes are in or
            // the last byte is the terminator, and a stop request ends the loop.
            const long n = porta_.leAgora(recepcao_.data() + recebidos_, std::min<std::size_t>({fila, 100, espaco}));
            if (n > 0) recebidos_ += static_cast<std::uint32_t>(n);
            if (recebidos_ >= quantidade) break;
            if (usaTerminador && recebidos_ > 0 && recepcao_[recebidos_ - 1] == terminador) break;
        } else {
            plataforma::dorme(std::chrono::milliseconds(pausaPoll));
        }
    }
    return recebidos_;
}

long DriverIOPortaSerial::escrevePorta(const unsigned char* dados, std::size_t quantidade) {
    // The limit is the write multiplier times the byte count plus the constant, computed in 64
    // bits so it cannot overflow. With the defaults 5 and 5, 100 bytes get 505 ms. A zero limit,
    // or anything above LIMITE_ESCRITA_MS, becomes that cap.
    const std::uint64_t limite = std::uint64_t{tempos_[3]} * quantidade + tempos_[4];
    const std::uint32_t ms =
        limite == 0 ? LIMITE_ESCRITA_MS : static_cast<std::uint32_t>(std::min<std::uint64_t>(limite, LIMITE_ESCRITA_MS));
    return porta_.escreve(dados, quantidade, ms, parada());
}

DriverIOSerial::DriverIOSerial(std::string_view configuracao, const std::atomic<bool>* parada) {
    defineParada(parada);
    // An empty configuration holds no PUERTO, so no port is opened.
    configuraPorta(configuracao);
}

std::int32_t DriverIOSerial::escreve(const unsigned char* dados, std::uint32_t quantidade) {
    // Zero bytes return 0 without touching the port.
    if (quantidade == 0) return 0;
    if (!portaAberta()) return -1;
    const long n = escrevePorta(dados, quantidade);
    if (n < 0) return -1;
    // Replies of the printer collect in the receive buffer.
    if (!drena()) {
        fechaPorta();
        return 0;
    }
    return static_cast<std::int32_t>(n);
}

std::uint32_t DriverIOSerial::recebe(std::uint32_t quantidade, std::uint32_t milissegundos, bool usaTerminador,
                                     unsigned char terminador) {
    // The number of polls follows from the time, with 10 ms sleeps between idle polls.
    return recebeResposta(quantidade, milissegundos, 0, 10, usaTerminador, terminador);
}
