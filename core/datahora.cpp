/*
 * Converts between DataHora fields, fixed-position date and time texts, std::tm and time_t.
 * localtime_r and mktime work in local time, while timegm and gmtime_r do day arithmetic in UTC;
 * "now" comes from plataforma::agora. converte_data_hora reads fields by position with atoi-like
 * leniency. The *_valida functions and le_data_hora_real first check shape and digits with
 * numero_em, then range with data_real and hora_real, so no out-of-range field reaches the C
 * library, which would roll it into another date.
 */
#include "core/datahora.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/texto.h"
#include "platform/relogio.h"
#include "platform/sistema.h"

namespace {

// Whole hours, brought into -12..12 as the DE's offset field allows.
int horas_no_intervalo(long horas) {
    while (horas > 12) horas -= 24;
    while (horas < -12) horas += 24;
    // Each pass moves a full day: +13 becomes -11, and -14 becomes +10.
    return static_cast<int>(horas);
}

// Reads up to `n` characters from `pos` as atoi reads them; characters
// beyond the end of the text count as absent.
int le_numero(std::string_view texto, std::size_t pos, std::size_t n) {
    // A start at or past the end gives 0 without calling substr, which throws std::out_of_range
    // for a start beyond the size; a shorter text thus leaves its later fields at 0.
    if (pos >= texto.size()) return 0;
    return converte_atoi(texto.substr(pos, n));
}

// Returns the size of the text when no digit follows, which le_numero then reads as 0.
std::size_t proximo_digito(std::string_view texto, std::size_t pos) {
    while (pos < texto.size() && (texto[pos] < '0' || texto[pos] > '9')) ++pos;
    return pos;
}

}  // namespace

std::tm para_tm(int ano, int mes, int dia, int hora, int minuto, int segundo) {
    std::tm t{};
    t.tm_year = ano - 1900;
    t.tm_mon = mes - 1;
    t.tm_mday = dia;
    t.tm_hour = hora;
    t.tm_min = minuto;
    t.tm_sec = segundo;
    t.tm_isdst = -1;
    return t;
}

DataHora& data_hora_iso(DataHora& dh) {
    int fuso = dh.fusoHoras;
    // An offset outside -12..12 is replaced by the platform's offset for the current instant, in
    // whole hours cut toward zero by the integer division; the minutes are always written as
    // ":00".
    if (fuso > 12 || fuso < -12) {
        fuso = static_cast<int>(plataforma::fuso_segundos(plataforma::agora()) / 3600);
    }
    char texto[64];
    std::snprintf(texto, sizeof texto, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:00", dh.ano, dh.mes,
                  dh.dia, dh.hora, dh.minuto, dh.segundo, fuso < 0 ? '-' : '+',
                  fuso < 0 ? -fuso : fuso);
    dh.texto = texto;
    return dh;
}

std::optional<std::tm> hora_local(std::time_t instante) {
    std::tm t{};
    if (localtime_r(&instante, &t) == nullptr) return std::nullopt;
    return t;
}

std::time_t pega_data_hora(DataHora* dh, std::time_t instante) {
    if (dh == nullptr) return instante;
    std::tm local{};
    // On a failed conversion the fields are left as they were, and the value is still returned.
    if (localtime_r(&instante, &local) == nullptr) return instante;
    dh->ano = local.tm_year + 1900;
    dh->mes = local.tm_mon + 1;
    dh->dia = local.tm_mday;
    dh->hora = local.tm_hour;
    dh->minuto = local.tm_min;
    dh->segundo = local.tm_sec;
    // tm_gmtoff counts seconds east of UTC, and dividing cuts toward zero: -10800 gives -3, and a
    // +5:30 zone (19800) gives 5.
    dh->fusoHoras = static_cast<std::int8_t>(horas_no_intervalo(local.tm_gmtoff / 3600));
    return instante;
}

std::time_t pega_data_hora_atual(DataHora* dh) { return pega_data_hora(dh, plataforma::agora()); }

std::time_t tempo_de_data_hora(const DataHora& dh) {
    std::tm t = para_tm(dh.ano, dh.mes, dh.dia, dh.hora, dh.minuto, dh.segundo);
    return std::mktime(&t);
}

std::time_t tempo_de_data_e_hora(const DataCivil* data, const HoraCivil* hora) {
    const std::time_t agora = plataforma::agora();
    std::tm t{};
    // Starting from the local fields of "now" makes an absent date mean today and an absent time
    // keep the current time of day.
    if (localtime_r(&agora, &t) == nullptr) return 0;
    if (data) {
        // Only these lower bounds are refused; a day or month past its end, such as 31 April, is
        // rolled forward by mktime.
        if (data->mes < 1 || data->ano < 1900) return 0;
        t.tm_mday = data->dia;
        t.tm_mon = data->mes - 1;
        t.tm_year = data->ano - 1900;
    }
    if (hora) {
        t.tm_hour = hora->hora;
        t.tm_min = hora->minuto;
        t.tm_sec = hora->segundo;
    }
    // The flag of today would shift a date on the other side of a
    // daylight-saving change by an hour.
    t.tm_isdst = -1;
    const std::time_t valor = std::mktime(&t);
    return valor == static_cast<std::time_t>(-1) ? 0 : valor;
}

int converte_data_hora(const char* texto, DataHora& dh) {
    const std::string_view v = texto ? std::string_view(texto) : std::string_view();
    const std::size_t n = v.size();
    // Eleven characters or more are read at the fixed positions of "YYYY-MM-DDThh:mm:ss". The
    // offset comes from the three characters at 19, so "-03:00" gives -3, and a text ending at the
    // seconds gives 0.
    if (n >= 11) {
        dh.ano = le_numero(v, 0, 4);
        dh.mes = le_numero(v, 5, 2);
        dh.dia = le_numero(v, 8, 2);
        dh.hora = le_numero(v, 11, 2);
        dh.minuto = le_numero(v, 14, 2);
        dh.segundo = le_numero(v, 17, 2);
        dh.fusoHoras = static_cast<std::int8_t>(le_numero(v, 19, 3));
    } else if (n >= 8) {
        dh.hora = dh.minuto = dh.segundo = 0;
        dh.fusoHoras = 0;
        std::size_t pos = proximo_digito(v, 0);
        dh.ano = le_numero(v, pos, 4);
        pos = proximo_digito(v, pos + 4);
        dh.mes = le_numero(v, pos, 2);
        pos = proximo_digito(v, pos + 2);
        // With exactly three characters left at the day, the first is passed over and the day is
        // read from the last two.
        if (n - pos == 3) ++pos;
        dh.dia = le_numero(v, pos, 2);
    } else if (n >= 6) {
        dh.fusoHoras = 0;
        std::size_t pos = proximo_digito(v, 0);
        dh.hora = le_numero(v, pos, 2);
        pos = proximo_digito(v, pos + 2);
        dh.minuto = le_numero(v, pos, 2);
        pos = proximo_digito(v, pos + 2);
        dh.segundo = le_numero(v, pos, 2);
    }
    return 1;
}

std::string soma_dias_data(const char* data, int dias) {
    const std::string_view v = data ? std::string_view(data) : std::string_view();
    // Calendar arithmetic at noon UTC: no zone's daylight-saving change or
    // skipped day can move the date.
    std::tm t = para_tm(le_numero(v, 0, 4), le_numero(v, 4, 2), le_numero(v, 6, 2), 12, 0, 0);
    t.tm_isdst = 0;
    const std::time_t base = timegm(&t);
    // Example: "20240228" plus 2 days is noon on 28 February 2024 plus 172800 seconds, which
    // gmtime_r gives as 1 March, so "20240301".
    const std::time_t alvo = base + static_cast<std::time_t>(dias) * 86400;
    std::tm r{};
    // On a failed conversion the result is empty.
    if (gmtime_r(&alvo, &r) == nullptr) return {};
    char texto[32];
    std::snprintf(texto, sizeof texto, "%04d%02d%02d", r.tm_year + 1900, r.tm_mon + 1, r.tm_mday);
    return texto;
}

std::uint32_t segundos_aproximados() { return plataforma::segundos_monotonicos(); }

namespace {

// Digits at [inicio, inicio + n) read as a number; -1 when one is not a digit.
int numero_em(std::string_view texto, std::size_t inicio, std::size_t n) {
    // Callers check the text's length beforehand, since no bound is checked here; the -1 fails
    // data_real and hora_real, which need fields of at least 1 or 0.
    int valor = 0;
    for (std::size_t i = inicio; i < inicio + n; ++i) {
        if (texto[i] < '0' || texto[i] > '9') return -1;
        valor = valor * 10 + (texto[i] - '0');
    }
    return valor;
}

}  // namespace

namespace {

// Gregorian, year 0001 to 9999.
bool data_real(int ano, int mes, int dia) {
    if (ano < 1 || ano > 9999 || mes < 1 || mes > 12 || dia < 1) return false;
    static constexpr int DIAS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Every fourth year is a leap year except centuries not divisible by 400: 2000 has a 29
    // February, 1900 does not.
    const bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
    return dia <= DIAS[mes - 1] + (mes == 2 && bissexto ? 1 : 0);
}

bool hora_real(int hora, int minuto, int segundo) {
    return hora >= 0 && hora < 24 && minuto >= 0 && minuto < 60 && segundo >= 0 && segundo < 60;
}

}  // namespace

bool data_texto_valida(std::string_view texto, std::string_view desde) {
    if (texto.size() != 10 || texto[4] != '-' || texto[7] != '-') return false;
    if (!data_real(numero_em(texto, 0, 4), numero_em(texto, 5, 2), numero_em(texto, 8, 2))) return false;
    // Same form, so the texts compare as the dates do.
    return desde.empty() || texto >= desde;
}

bool data_hora_real(const DataHora& dh) {
    return data_real(dh.ano, dh.mes, dh.dia) && hora_real(dh.hora, dh.minuto, dh.segundo);
}

std::optional<DataHora> le_data_hora_real(std::string_view texto) {
    if (texto.size() < 19 || texto[4] != '-' || texto[7] != '-' || texto[10] != 'T' || texto[13] != ':' ||
        texto[16] != ':')
        return std::nullopt;
    static constexpr std::pair<std::size_t, std::size_t> GRUPOS[] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
    for (const auto& [inicio, n] : GRUPOS)
        if (numero_em(texto, inicio, n) < 0) return std::nullopt;
    // Nothing behind the seconds, or a whole offset ("-03:00").
    const std::string_view fuso = texto.substr(19);
    // Only the offset's shape and digits are checked here. converte_data_hora keeps its sign and
    // hours from positions 19 to 21, so "-03:30" gives -3, and data_hora_real does not look at the
    // offset.
    if (!fuso.empty() && (fuso.size() != 6 || (fuso[0] != '+' && fuso[0] != '-') || fuso[3] != ':' ||
                          numero_em(fuso, 1, 2) < 0 || numero_em(fuso, 4, 2) < 0))
        return std::nullopt;
    DataHora dh;
    // The copy supplies the terminating NUL that a string_view need not have; at 19 characters or
    // more, the fixed-position branch reads it.
    converte_data_hora(std::string(texto).c_str(), dh);
    if (!data_hora_real(dh)) return std::nullopt;
    return dh;
}

bool hora_texto_valida(std::string_view texto) {
    if (texto.size() != 8 || texto[2] != ':' || texto[5] != ':') return false;
    return hora_real(numero_em(texto, 0, 2), numero_em(texto, 3, 2), numero_em(texto, 6, 2));
}

bool data_hora_texto_valida(std::string_view texto) {
    if (texto.size() != 19 || texto[10] != 'T') return false;
    return data_texto_valida(texto.substr(0, 10)) && hora_texto_valida(texto.substr(11));
}
