/*
 * Drives serial receipt printers of several makes. Each make is a PerfilMarca that perfil_de picks
 * by make and the driver's flag: byte steps, pauses, a write mode and reply timing. imprimeBitmap
 * reads a 1-bit BMP, runs the profile's opening steps, sends the image as 24-row column bands or
 * multi-row raster bands, then runs its closing steps; corta plays the cut steps. envia applies
 * the write mode and, after the first loss, refuses further bytes while still counting them, so
 * finalizaEnvio can report sent against asked. Model, firmware and status queries send a command
 * and read a short reply through resposta.
 */
#include "printing/drivers/driver_marcas.h"

#include "core/texto.h"
#include "printing/leitor_bmp.h"

#include <algorithm>
#include <chrono>
#include <cstring>

using namespace std::string_view_literals;

namespace {

// One step of a make's framing: bytes to send, a pause, the switch to the
// ESC/POS command set (MP-4200), or the image band itself.
struct Passo {
    // Only the member that matches tipo is used: bytes for BYTES, ms for PAUSA, and neither for
    // ESCPOS.
    enum Tipo { BYTES, PAUSA, ESCPOS } tipo;
    std::string_view bytes;
    int ms;
};
// B and P are constexpr, so the profile tables below can be written as brace lists of steps.
constexpr Passo B(std::string_view b) { return {Passo::BYTES, b, 0}; }
constexpr Passo P(int ms) { return {Passo::PAUSA, {}, ms}; }
constexpr Passo ESCPOS{Passo::ESCPOS, {}, 0};

// How envia writes. REPETE loops over partial writes and pauses on writes that take nothing; UNICA
// makes one write; UNICA_DRENA makes that one write and then calls drena().
enum class Escrita { REPETE, UNICA, UNICA_DRENA };
// Picks enviaColunas (24-row bands, three bytes per column) or enviaRaster (up to linhasRaster
// rows per band).
enum class Banda { COLUNAS, RASTER };

constexpr std::string_view INICIA = "\x1b@"sv;
constexpr std::string_view ESPACO_18 = "\x1b\x33\x12"sv;
constexpr std::string_view ESPACO_30 = "\x1b\x33\x1e"sv;


}  // namespace

struct PerfilMarca {
    Escrita escrita;
    // Reply reading: fixed total time (0: as asked), polls (0: time / 5),
    // terminator of a text reply.
    std::uint32_t tempoLeitura;
    std::uint32_t polls;
    unsigned char terminador;
    Banda banda;
    // Rows per raster band. It is 0 in the column profiles, which never read it.
    std::uint32_t linhasRaster;
    std::string_view impressaoRaster;  // sent after each raster band
    std::vector<Passo> antes, aposBanda, depois, corte;
};

namespace {

// This is a std::string_view built with the sv suffix, so the trailing zero byte is part of the
// command; a plain char literal would stop at it.
const std::string_view CORTE_GS_V_A = "\x1dV\x41\x00"sv;

// Made on first use and never destroyed: a printer's worker may still use
// them while the process ends.
const PerfilMarca& perfil_de(Marca m, bool flag) {
    // The initializers follow the member order of PerfilMarca: escrita, tempoLeitura, polls,
    // terminador, banda, linhasRaster, impressaoRaster, then the step lists antes, aposBanda,
    // depois and corte.
    static const auto* daruma = new PerfilMarca{Escrita::REPETE, 1000, 200, 0x0D, Banda::COLUNAS, 0, {},
                                                {B(INICIA), B(ESPACO_18)}, {P(10), B("\x1bJ\x00"sv), P(10)},
                                                {P(10), B("\n\n"), P(10)}, {B("\x1bm")}};
    static const auto* dimep = new PerfilMarca{Escrita::UNICA_DRENA, 100, 20, 0, Banda::COLUNAS, 0, {},
                                               {B(INICIA), B(ESPACO_18)}, {P(10), B("\x1bJ\x01"sv), P(10)},
                                               {B(ESPACO_30), P(100), B("\n\n\n\n\n\n"), P(100)}, {B("\x1bi"), P(100)}};
    static const auto* elgin = new PerfilMarca{Escrita::UNICA, 0, 0, 0, Banda::COLUNAS, 0, {},
                                               {B(INICIA), B(ESPACO_18)}, {}, {B("\x1b\x32"), B("\n")}, {B(CORTE_GS_V_A)}};
    static const auto* epson = new PerfilMarca{Escrita::UNICA, 100, 20, 0, Banda::RASTER, 2000, "\x1d(L\x02\x00\x30\x32"sv,
                                               {B(INICIA), B(ESPACO_18)}, {}, {B("\x1b\x32")}, {B(CORTE_GS_V_A)}};
    static const auto* mp4200 = new PerfilMarca{Escrita::UNICA, 0, 0, 0, Banda::COLUNAS, 0, {},
                                                {B(INICIA), ESCPOS, B(ESPACO_18)}, {B("\x1bJ\x00"sv)},
                                                {B(ESPACO_30), B("\n\n\n\n\n")}, {}};
    static const auto* swedaColunas = new PerfilMarca{Escrita::UNICA, 100, 20, 0, Banda::COLUNAS, 0, {},
                                                      {B(INICIA), B(ESPACO_18)}, {P(10), B("\x1bJ\x00"sv), P(10)},
                                                      {P(10), B("\n\n\n\n\n\n\n\n\n\n\n\n"), P(20)}, {B("\x1bm"), P(200)}};
    static const auto* swedaRaster = new PerfilMarca{Escrita::UNICA, 100, 20, 0, Banda::RASTER, 1000, {},
                                                     {B(INICIA), B("\x1b$\x00\x00"sv), P(20)},
                                                     {P(20), B("\x1d(L\x01\x00\x30\x32"sv), P(100)},
                                                     {P(100), B("\n\n\n\n"), P(200)}, {B("\x1d\x56\x31"), P(200)}};
    // For this make, flag true selects the column profile; preparaImpressora sets that flag from
    // the probe reply.
    switch (m) {
        case Marca::DARUMA: return *daruma;
        case Marca::DIMEP: return *dimep;
        case Marca::ELGIN: return *elgin;
        case Marca::EPSON: return *epson;
        case Marca::MP4200: return *mp4200;
        case Marca::SWEDA: return flag ? *swedaColunas : *swedaRaster;
    }
    // Reached only for a Marca value that none of the cases name.
    return *epson;
}

// Little-endian 16 bits; for example, 576 appends 0x40 then 0x02. Bits above 16 are dropped.
void anexa16(std::vector<unsigned char>& v, std::uint32_t x) {
    v.push_back(static_cast<unsigned char>(x & 0xFF));
    v.push_back(static_cast<unsigned char>((x >> 8) & 0xFF));
}

}  // namespace

DriverIOSerialMarca::DriverIOSerialMarca(Marca marca) : marca_(marca) {}

DriverIOSerialMarca::~DriverIOSerialMarca() = default;

const PerfilMarca& DriverIOSerialMarca::perfil() const { return perfil_de(marca_, flag_); }

// Only keeps the bytes in retidos_ and reports all of them as taken. finalizaEnvio clears them,
// and nothing in this file passes them to envia.
std::int32_t DriverIOSerialMarca::escreve(const unsigned char* dados, std::uint32_t quantidade) {
    if (dados != nullptr) retidos_.insert(retidos_.end(), dados, dados + quantidade);
    return static_cast<std::int32_t>(quantidade);
}

bool DriverIOSerialMarca::envia(const unsigned char* dados, std::size_t quantidade) {
    // Once a loss is recorded, later sends are refused but still counted in pedidos_. For example,
    // 1000 bytes asked with 600 sent, then 200 more asked, is reported as 600 of 1200.
    if (perda_) {
        pedidos_ += quantidade;
        return false;
    }
    // A closed port fails without counting the bytes or recording a loss.
    if (!portaAberta()) return false;
    pedidos_ += quantidade;
    std::size_t enviados = 0;
    const char* perda = nullptr;
    switch (perfil().escrita) {
        case Escrita::REPETE: {
            // vazias counts every zero-byte write in the call and is never reset on progress. So
            // at most 3000 empty writes, each followed by a 10 ms pause, are allowed before the
            // rest is given up.
            for (int vazias = 0; enviados < quantidade && vazias < 3000 && !interrompido();) {
                const long n = escrevePorta(dados + enviados, quantidade - enviados);
                if (n < 0) break;
                if (n == 0) {
                    ++vazias;
                    pausa(std::chrono::milliseconds(10));
                }
                enviados += static_cast<std::size_t>(n);
            }
            if (enviados < quantidade)
                perda = interrompido() ? "interrompido ao encerrar" : "a porta serial deixou de aceitar bytes";
            break;
        }
        case Escrita::UNICA:
        case Escrita::UNICA_DRENA: {
            const long n = escrevePorta(dados, quantidade);
            if (n < 0) {
                perda = "a porta serial deixou de aceitar bytes";
                break;
            }
            enviados = static_cast<std::size_t>(n);
            // A short single write closes the port, so the next call finds portaAberta() false.
            if (enviados < quantidade) {
                fechaPorta();
                perda = "a porta serial deixou de aceitar bytes";
            } else if (perfil().escrita == Escrita::UNICA_DRENA && !drena()) {
                fechaPorta();
                perda = "a leitura da porta serial falhou";
            }
            break;
        }
    }
    enviados_ += enviados;
    // Set only on a new loss: the first reason is the one that is kept.
    if (perda != nullptr) perda_ = perda;
    return perda == nullptr;
}

std::optional<std::string> DriverIOSerialMarca::motivoPerda() const {
    if (!perda_) return std::nullopt;
    // Reports the bytes sent against the bytes asked, counted over every envia call.
    return formata_texto("envio incompleto (%zu de %zu bytes): %s", enviados_, pedidos_, perda_->c_str());
}

// The espera budget is not used: writes here are already done by the time the job ends.
std::optional<std::string> DriverIOSerialMarca::finalizaEnvio(std::chrono::milliseconds) {
    retidos_.clear();
    return motivoPerda();
}

std::string DriverIOSerialMarca::resposta(std::uint32_t quantidade, std::uint32_t milissegundos, bool texto) {
    const PerfilMarca& p = perfil();
    // A non-zero tempoLeitura in the profile replaces the caller's time. For example, the 100 ms
    // asked by pegaModelo becomes 1000 ms under the profile that has 1000.
    const std::uint32_t tempo = p.tempoLeitura != 0 ? p.tempoLeitura : milissegundos;
    const std::uint32_t n = recebeResposta(quantidade, tempo, p.polls, 5, texto, p.terminador);
    const auto* inicio = reinterpret_cast<const char*>(recepcao().data());
    // The text stops at the first zero byte, at the bytes received, or at 199 characters,
    // whichever comes first.
    return std::string(inicio, strnlen(inicio, std::min<std::uint32_t>(n, 199)));
}

// passos must point to Passo elements; every caller here passes a profile's step vector.
void DriverIOSerialMarca::executa(const void* passos, std::size_t quantidade) {
    const auto* p = static_cast<const Passo*>(passos);
    for (std::size_t i = 0; i < quantidade; ++i) {
        switch (p[i].tipo) {
            case Passo::BYTES: envia(p[i].bytes); break;
            case Passo::PAUSA: pausa(std::chrono::milliseconds(p[i].ms)); break;
            case Passo::ESCPOS: selecionaEscPos(); break;
        }
    }
}

int DriverIOSerialMarca::imprimeBitmap(const unsigned char* bmp, std::size_t tamanho) {
    std::optional<CabecalhoBmp> c = le_cabecalho_bmp(bmp, tamanho);
    if (!c || c->bitsPorPixel != 1) return 0;
    const PerfilMarca& p = perfil();
    // For this make, a bitmap with no rows only runs the closing steps.
    if (marca_ == Marca::DARUMA && c->altura < 1) {
        executa(p.depois.data(), p.depois.size());
        return 1;
    }
    executa(p.antes.data(), p.antes.size());
    // The header's row stride and pixel offset are passed through, because BMP rows are padded and
    // stored bottom-up.
    if (p.banda == Banda::COLUNAS) enviaColunas(bmp, tamanho, c->largura, c->altura, c->inicioPixels, c->passoLinha);
    else enviaRaster(bmp, tamanho, c->largura, c->altura, c->inicioPixels, c->passoLinha);
    executa(p.depois.data(), p.depois.size());
    return 1;
}

void DriverIOSerialMarca::enviaColunas(const unsigned char* bmp, std::size_t tamanho, std::int32_t w, std::int32_t h,
                                       std::uint32_t inicio, std::uint32_t passo) {
    const PerfilMarca& p = perfil();
    // With the flag set, this make's band header uses 'X' and leaves out the mode byte.
    const bool dr700 = marca_ == Marca::DARUMA && flag_;
    auto preto = [&](std::int32_t x, std::int32_t linha) {
        // BMP rows are stored bottom-up, so linha 0 (the top) is read from row h-1. A cleared bit
        // counts as black. An index past the buffer reads as white.
        const std::size_t i = inicio + std::size_t(h - 1 - linha) * passo + std::size_t(x) / 8;
        if (i >= tamanho) return false;
        return (bmp[i] & (0x80 >> (x % 8))) == 0;
    };
    std::vector<unsigned char> banda;
    for (std::int32_t topo = 0; topo < h && !interrompido(); topo += 24) {
        banda.clear();
        // The normal header is five bytes, then three bytes per column. For w = 384 a band is 5 +
        // 1152 = 1157 bytes.
        banda.insert(banda.end(), {0x1B, static_cast<unsigned char>(dr700 ? 'X' : '*')});
        if (!dr700) banda.push_back(33);
        anexa16(banda, static_cast<std::uint32_t>(w));
        for (std::int32_t x = 0; x < w; ++x) {
            for (int k = 0; k < 3; ++k) {
                unsigned char b = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    const std::int32_t linha = topo + k * 8 + bit;
                    // Each byte holds eight rows with the topmost in the high bit. Rows past h in
                    // the last band stay blank.
                    if (linha < h && preto(x, linha)) b |= static_cast<unsigned char>(0x80 >> bit);
                }
                banda.push_back(b);
            }
        }
        envia(banda.data(), banda.size());
        executa(p.aposBanda.data(), p.aposBanda.size());
    }
}

void DriverIOSerialMarca::enviaRaster(const unsigned char* bmp, std::size_t tamanho, std::int32_t w, std::int32_t h,
                                      std::uint32_t inicio, std::uint32_t passo) {
    const PerfilMarca& p = perfil();
    // Rows are read with their padded stride; a row needs (w + 7) / 8 bytes.
    const std::uint32_t porLinha = (static_cast<std::uint32_t>(w) + 7) / 8;
    std::vector<unsigned char> banda;
    // A band carries min(rows left, linhasRaster) rows. For h = 2500 and 2000 rows per band, that
    // is one band of 2000 and one of 500.
    for (std::int32_t topo = 0; topo < h && !interrompido(); topo += static_cast<std::int32_t>(p.linhasRaster)) {
        const auto linhas = static_cast<std::uint32_t>(std::min<std::int32_t>(h - topo, static_cast<std::int32_t>(p.linhasRaster)));
        // The 10 covers the header bytes after the length: six fixed, two for width and two for
        // rows. For w = 576 (72 bytes per row) and 500 rows, pTotal is 36010.
        const std::uint32_t pTotal = linhas * porLinha + 10;
        banda.assign({0x1D, '8', 'L'});
        for (int k = 0; k < 4; ++k) banda.push_back(static_cast<unsigned char>((pTotal >> (8 * k)) & 0xFF));
        banda.insert(banda.end(), {0x30, 0x70, 0x30, 0x01, 0x01, 0x31});
        anexa16(banda, static_cast<std::uint32_t>(w));
        anexa16(banda, linhas);
        for (std::uint32_t r = 0; r < linhas; ++r) {
            const std::size_t base = inicio + std::size_t(h - 1 - (topo + static_cast<std::int32_t>(r))) * passo;
            for (std::uint32_t b = 0; b < porLinha; ++b)
                banda.push_back(base + b < tamanho ? static_cast<unsigned char>(~bmp[base + b]) : 0);
        }
        envia(banda.data(), banda.size());
        if (!p.impressaoRaster.empty()) envia(p.impressaoRaster);
        executa(p.aposBanda.data(), p.aposBanda.size());
    }
}

// The partial flag is ignored. A profile with no cut steps sends nothing.
void DriverIOSerialMarca::corta(int) {
    const PerfilMarca& p = perfil();
    executa(p.corte.data(), p.corte.size());
}

std::optional<std::string> DriverIOSerialMarca::pegaModelo() {
    selecionaEscPos();
    if (marca_ == Marca::DARUMA) {
        // A failed send returns an empty string, not nothing.
        if (!envia("\x1b\xc3"sv)) return std::string();
        std::string r = resposta(20, 1000, true);
        // Known reply prefixes become fixed model names. Any other reply is returned as read.
        if (r.rfind(":20001", 0) == 0) return std::string("DR800 L");
        if (r.rfind(":20002", 0) == 0) return std::string("DR800 H");
        if (r.rfind(":20003", 0) == 0) return std::string("DR800 ETH");
        return r;
    }
    if (marca_ == Marca::SWEDA) {
        pausa(std::chrono::milliseconds(20));
        envia(INICIA);
        pausa(std::chrono::milliseconds(100));
    }
    std::string r;
    if (envia("\x1dIC"sv)) r = resposta(20, 100, true);
    if (marca_ == Marca::SWEDA) pausa(std::chrono::milliseconds(100));
    return r;
}

std::optional<std::string> DriverIOSerialMarca::pegaFirmware() {
    selecionaEscPos();
    if (marca_ == Marca::DARUMA) {
        if (!envia("\x1b\xc7"sv)) return std::string();
        std::string r = resposta(20, 1000, true);
        // The first character of the reply is dropped; a reply of one character or fewer gives an
        // empty string.
        return r.size() > 1 ? r.substr(1) : std::string();
    }
    std::string r;
    if (envia("\x1dIA"sv)) r = resposta(20, 100, true);
    if (marca_ == Marca::SWEDA) pausa(std::chrono::milliseconds(100));
    return r;
}

std::optional<std::string> DriverIOSerialMarca::pegaStatus() {
    selecionaEscPos();
    // Eight flag characters start from this default, and each reply overwrites some of them.
    std::string s = "00101010";
    auto bit = [](unsigned char b, int n) { return ((b >> n) & 1) != 0; };
    if (marca_ == Marca::DARUMA) {
        if (envia("\x05"sv)) {
            resposta(1, 1000, false);
            if (recebidos() > 0) {
                const unsigned char b = recepcao()[0];
                // Bits 0, 3, 4, 5, 6 and 7 of the reply byte fill positions 0 to 5. No reply sets
                // position 1.
                const int bits[6] = {0, 3, 4, 5, 6, 7};
                for (int i = 0; i < 6; ++i) s[static_cast<std::size_t>(i)] = bit(b, bits[i]) ? '1' : '0';
            } else {
                s[1] = '1';
            }
        }
        if (envia("\x1d\x05"sv)) {
            resposta(1, 1000, false);
            if (recebidos() > 0) s[7] = bit(recepcao()[0], 7) ? '1' : '0';
        }
        return s;
    }
    // Four queries differ only in the last byte. A missing reply reads as 0, so for makes past the
    // skip below, silence sets positions 7, 2 and 1. For example, no replies at all turn the
    // default into 01101011.
    for (unsigned char q = 1; q <= 4; ++q) {
        const unsigned char consulta[3] = {0x10, 0x04, q};
        if (!envia(consulta, 3)) {
            if (marca_ != Marca::SWEDA) {
                if (q == 1) s[2] = '0';
                if (q == 3) s[1] = '1';
            }
            continue;
        }
        // For this make, queries 2 to 4 wait 1000 ms instead of 100.
        const std::uint32_t tempo = marca_ == Marca::ELGIN && q >= 2 ? 1000 : 100;
        resposta(1, tempo, false);
        const bool veio = recebidos() > 0;
        const unsigned char b = veio ? recepcao()[0] : 0;
        // For this make, a silent query other than 3 leaves the flags as they are; a silent query
        // 3 still reads as 0 and sets position 1.
        if (marca_ == Marca::ELGIN && q != 3 && !veio) continue;
        switch (q) {
            case 1:
                if (!bit(b, 2)) s[7] = '1';
                if (!bit(b, 3)) s[2] = '1';
                break;
            case 2:
                if (bit(b, 2)) s[5] = '1';
                break;
            case 3:
                if (!bit(b, marca_ == Marca::ELGIN ? 5 : 4)) s[1] = '1';
                break;
            default:
                if (bit(b, 5) || bit(b, 6)) s[3] = '1';
                break;
        }
    }
    if (marca_ == Marca::SWEDA) pausa(std::chrono::milliseconds(100));
    return s;
}

DriverIOSerialDaruma::DriverIOSerialDaruma(std::string_view configuracao, const std::atomic<bool>* parada)
    : DriverIOSerialMarca(Marca::DARUMA) {
    // The stop flag is set before any port work, so the waits that follow can end early.
    defineParada(parada);
    configuraPorta(configuracao);
}

void DriverIOSerialDaruma::leItemExtra(const ItemConfiguracao& item) {
    // A FLAGS item whose value contains the marker switches enviaColunas to its other band header.
    if (item.chave == "FLAGS" && item.valor.find("DR700") != std::string::npos) defineFlag(true);
}

DriverIOSerialDimep::DriverIOSerialDimep(std::string_view configuracao, const std::atomic<bool>* parada)
    : DriverIOSerialMarca(Marca::DIMEP) {
    defineParada(parada);
    configuraPorta(configuracao);
}

DriverIOSerialElgin::DriverIOSerialElgin(std::string_view configuracao, const std::atomic<bool>* parada)
    : DriverIOSerialMarca(Marca::ELGIN) {
    defineParada(parada);
    configuraPorta(configuracao);
}

DriverIOSerialEpson::DriverIOSerialEpson(std::string_view configuracao, const std::atomic<bool>* parada)
    : DriverIOSerialMarca(Marca::EPSON) {
    defineParada(parada);
    configuraPorta(configuracao);
}

DriverIOSerialSweda::DriverIOSerialSweda(std::string_view configuracao, const std::atomic<bool>* parada)
    : DriverIOSerialMarca(Marca::SWEDA) {
    defineParada(parada);
    configuraPorta(configuracao);
    // The probe runs at construction, so perfil() has its final flag before any job uses the
    // driver.
    preparaImpressora();
}

void DriverIOSerialSweda::preparaImpressora() {
    // The older model answers GS I C with six characters beginning "S".
    defineFlag(false);
    pausa(std::chrono::milliseconds(20));
    envia(std::string_view("\x1b@"));
    pausa(std::chrono::milliseconds(100));
    std::string r;
    if (envia(std::string_view("\x1dIC"))) r = resposta(20, 100, true);
    pausa(std::chrono::milliseconds(100));
    defineFlag(r.size() == 6 && r[0] == 'S');
}
