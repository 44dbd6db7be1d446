// Local dates and times: DataHora with its ISO text, conversions between
// texts, calendar fields and time values, adding days to a compact date,
// and a seconds counter for short deadlines. "Now" comes from the clock
// seam of the platform layer.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

struct DataHora {
    std::string texto;  // written by data_hora_iso
    int dia = 0, mes = 0, ano = 0, hora = 0, minuto = 0, segundo = 0;
    std::int8_t fusoHoras = 0;  // local offset from UTC in whole hours, -12..12
};

struct DataCivil {
    int dia = 0, mes = 0, ano = 0;
};
struct HoraCivil {
    int hora = 0, minuto = 0, segundo = 0;
};

// Writes "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:00" into `texto`: the sign is
// "+" east of UTC (and at UTC), "-" west of it (Paraguay, Brazil).
DataHora& data_hora_iso(DataHora& dh);
// Broken-down local time of a value, or nothing.
std::optional<std::tm> hora_local(std::time_t instante);
// Fills the fields (when given) from the local time of the value.
std::time_t pega_data_hora(DataHora* dh, std::time_t instante);
// "Now" from the clock seam, as pega_data_hora.
std::time_t pega_data_hora_atual(DataHora* dh);
// Broken-down time of the six calendar fields (month 1..12), daylight
// saving left for mktime to decide.
std::tm para_tm(int ano, int mes, int dia, int hora, int minuto, int segundo);
// Local time value of the six calendar fields; the C library decides
// daylight saving.
std::time_t tempo_de_data_hora(const DataHora& dh);
// Current local time with the given parts replaced; 0 for month < 1,
// year < 1900 or a failed conversion.
std::time_t tempo_de_data_e_hora(const DataCivil* data, const HoraCivil* hora);
// Reads "YYYYMMDD", "YYYY-MM-DD", "hhmmss" or an ISO date-time.
int converte_data_hora(const char* texto, DataHora& dh);
// "YYYYMMDD" that many days later (earlier when negative).
std::string soma_dias_data(const char* data, int dias);
// "AAAA-MM-DD" naming a real calendar date (Gregorian, year 0001 to 9999)
// not before `desde` (same form; empty: no lower bound).
bool data_texto_valida(std::string_view texto, std::string_view desde = {});
// "hh:mm:ss" naming a real time of the day.
bool hora_texto_valida(std::string_view texto);
// "AAAA-MM-DDThh:mm:ss" naming a real date and time of the day.
bool data_hora_texto_valida(std::string_view texto);
// Whether the fields name a real date (year 1 to 9999, month 1 to 12, a
// day of that month) and time of the day (hour under 24, minutes and
// seconds under 60): the C library's conversions would roll any other
// into a real one.
bool data_hora_real(const DataHora& dh);
// "AAAA-MM-DDThh:mm:ss", with nothing behind it or a whole offset
// ("-03:00"), when its digit groups name a real date and time; nothing
// otherwise. The fields are read as converte_data_hora reads them.
std::optional<DataHora> le_data_hora_real(std::string_view texto);
// Seconds for deadlines: store count + delay, compare later.
std::uint32_t segundos_aproximados();
