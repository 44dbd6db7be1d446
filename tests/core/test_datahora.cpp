/*
 * Checks the DataHora helpers against the C library's local-time rules, using kit::FusoHorario to
 * fix the machine time zone and kit::RelogioFalso to fix the current instant. Tests build a
 * DataHora field by field with data_hora, run one conversion (ISO text out, text in, day
 * arithmetic, instant to fields and back) and check the fields with confere_campos. Several cases
 * pair a zone with instants on both sides of a daylight-saving change, so each expected offset
 * comes from the zone's rules for that date.
 */
#include "core/datahora.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "kit/kit.h"

namespace {

// Builds a DataHora with every field set; the offset is held in whole hours in an int8_t field, so
// the int is narrowed on the way in.
DataHora data_hora(int ano, int mes, int dia, int hora, int minuto, int segundo, int fuso) {
    DataHora dh;
    dh.ano = ano, dh.mes = mes, dh.dia = dia;
    dh.hora = hora, dh.minuto = minuto, dh.segundo = segundo;
    dh.fusoHoras = static_cast<std::int8_t>(fuso);
    return dh;
}

// Compares all seven fields, each with its own EXPECT, so one wrong field does not hide the
// others.
void confere_campos(const DataHora& dh, int ano, int mes, int dia, int hora, int minuto, int segundo, int fuso) {
    EXPECT_EQ(dh.ano, ano);
    EXPECT_EQ(dh.mes, mes);
    EXPECT_EQ(dh.dia, dia);
    EXPECT_EQ(dh.hora, hora);
    EXPECT_EQ(dh.minuto, minuto);
    EXPECT_EQ(dh.segundo, segundo);
    EXPECT_EQ(dh.fusoHoras, fuso);
}

// The sign of the offset says which side of UTC the time lies on: -3 prints as "-03:00", 3 as
// "+03:00", and 0 as "+00:00", never with a minus.
TEST(DataHoraIso, SinalDoFusoSegueOLadoDeUtc) {
    struct Caso {
        int fuso;
        const char* texto;
    } casos[] = {
        {-3, "2024-03-05T10:30:00-03:00"},
        {-4, "2024-03-05T10:30:00-04:00"},
        {3, "2024-03-05T10:30:00+03:00"},
        {0, "2024-03-05T10:30:00+00:00"},
        {-12, "2024-03-05T10:30:00-12:00"},
        {12, "2024-03-05T10:30:00+12:00"},
    };
    for (const auto& c : casos) {
        DataHora dh = data_hora(2024, 3, 5, 10, 30, 0, c.fuso);
        EXPECT_EQ(data_hora_iso(dh).texto, c.texto);
        // data_hora_iso also writes its text into the object it is given, so dh.texto must hold
        // the same string it returned.
        EXPECT_EQ(dh.texto, c.texto);
    }
    // A three-digit year is zero-padded to four digits, 987 becoming "0987".
    DataHora curta = data_hora(987, 1, 2, 3, 4, 5, -3);
    EXPECT_EQ(data_hora_iso(curta).texto, "0987-01-02T03:04:05-03:00");
}

// An offset outside the -12..+12 range seen above (20, -100) is not printed; the machine zone's
// offset is printed in its place.
TEST(DataHoraIso, FusoForaDoIntervaloUsaOFusoDaMaquina) {
    // The current instant is fixed so that the machine zone's offset does not depend on the real
    // clock.
    kit::RelogioFalso relogio(kit::hora_utc(2024, 3, 5, 12));
    {
        kit::FusoHorario fuso("<-04>4");
        DataHora dh = data_hora(2024, 3, 5, 10, 30, 0, 20);
        EXPECT_EQ(data_hora_iso(dh).texto, "2024-03-05T10:30:00-04:00");
    }
    {
        kit::FusoHorario fuso("UTC");
        DataHora dh = data_hora(2024, 3, 5, 10, 30, 0, -100);
        EXPECT_EQ(data_hora_iso(dh).texto, "2024-03-05T10:30:00+00:00");
    }
}

struct CasoConversao {
    const char* texto;
    int ano, mes, dia, hora, minuto, segundo, fuso;
};

// converte_data_hora returns 1 for every case here, empty text and nullptr included, so what was
// read shows only in which fields changed.
TEST(ConverteDataHora, FormasCurtasELonga) {
    // Fields a text does not touch keep this value.
    constexpr int kAntes = 77;
    // A date-only text zeroes the time and the offset, a time-only text leaves the date at kAntes,
    // a missing zone or "Z" gives offset 0, and "10300", five digits, changes nothing at all.
    const CasoConversao casos[] = {
        {"2024-03-05T10:30:00-03:00", 2024, 3, 5, 10, 30, 0, -3},
        {"2024-03-05T10:30:00+04:00", 2024, 3, 5, 10, 30, 0, 4},
        {"2024-03-05T10:30:00", 2024, 3, 5, 10, 30, 0, 0},
        {"2024-03-05T10:30:00Z", 2024, 3, 5, 10, 30, 0, 0},
        {"2024-03-05T1", 2024, 3, 5, 1, 0, 0, 0},
        {"20240305", 2024, 3, 5, 0, 0, 0, 0},
        {"2024-03-05", 2024, 3, 5, 0, 0, 0, 0},
        {"2024/3/05", 2024, 3, 5, 0, 0, 0, 0},
        {"103000", kAntes, kAntes, kAntes, 10, 30, 0, 0},
        {"10:30:0", kAntes, kAntes, kAntes, 10, 30, 0, 0},
        {"10300", kAntes, kAntes, kAntes, kAntes, kAntes, kAntes, kAntes},
        {"", kAntes, kAntes, kAntes, kAntes, kAntes, kAntes, kAntes},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.texto);
        // Every field starts at kAntes so that fields left alone can be told apart from fields set
        // to zero.
        DataHora dh = data_hora(kAntes, kAntes, kAntes, kAntes, kAntes, kAntes, kAntes);
        EXPECT_EQ(converte_data_hora(c.texto, dh), 1);
        confere_campos(dh, c.ano, c.mes, c.dia, c.hora, c.minuto, c.segundo, c.fuso);
    }
    // A null text leaves every field as it was.
    DataHora dh = data_hora(1, 2, 3, 4, 5, 6, 7);
    EXPECT_EQ(converte_data_hora(nullptr, dh), 1);
    confere_campos(dh, 1, 2, 3, 4, 5, 6, 7);
}

// Only a real date and time reads: every other would be rolled over into
// a real one by the C library's conversions. The digit groups sit where
// the long form reads them, whatever separates them; a group that is not
// all digits reads as nothing too, though the fields the plain conversion
// makes of it are a real date.
TEST(LeDataHoraReal, SoDatasEHorasQueExistem) {
    const struct {
        const char* texto;
        bool real;    // le_data_hora_real
        bool campos;  // data_hora_real of what converte_data_hora read
    } casos[] = {
        {"2024-03-05T10:30:00-03:00", true, true},
        {"2027-05-01 23:59:59", false, true},
        {"2027/05/01T23:59:59", false, true},
        {"2027-05-01T23.59.59", false, true},
        {"2027-05-01T23:59:59Z", false, true},
        {"2027-05-01T23:59:59-03:00x", false, true},
        {"2027-05-01T23:59:59-3:00", false, true},
        {"2027-05-01T23:59:59+12:00", true, true},
        {"2028-02-29T00:00:00", true, true},
        {"2000-02-29T12:00:00", true, true},
        {"2027-12-31T23:59:59+00:00", true, true},
        {"2027-13-45T25:61:61", false, false},
        {"2031xxT12:00:00", false, false},
        {"2027-02-29T12:00:00", false, false},
        {"1900-02-29T12:00:00", false, false},
        {"2027-04-31T12:00:00", false, false},
        {"2027-00-10T12:00:00", false, false},
        {"2027-05-00T12:00:00", false, false},
        {"0000-05-01T12:00:00", false, false},
        {"2027-05-01T24:00:00", false, false},
        {"2027-05-01T23:60:00", false, false},
        {"2027-05-01T23:59:60", false, false},
        {"2027-1a-05T12:00:00", false, true},
        {"2027-05-01T2x:00:00", false, true},
        {"2027-05-01T12:00", false, true},
        {"", false, false},
    };
    // Each text goes down two paths: the strict reader, and the plain conversion followed by
    // data_hora_real on its fields; the rows where they disagree are texts whose fields are real
    // but whose layout differs from the long form.
    for (const auto& c : casos) {
        SCOPED_TRACE(c.texto);
        const std::optional<DataHora> dh = le_data_hora_real(c.texto);
        EXPECT_EQ(dh.has_value(), c.real);
        // For the empty text the conversion leaves lida as it was default-constructed, and the row
        // expects data_hora_real to reject those defaults.
        DataHora lida;
        converte_data_hora(c.texto, lida);
        EXPECT_EQ(data_hora_real(lida), c.campos);
        // When the strict read succeeds, both paths must lead to the same instant.
        if (dh) {
            EXPECT_EQ(tempo_de_data_hora(*dh), tempo_de_data_hora(lida));
        }
    }
}

// Writing a date as ISO text, reading it back and writing it again must give the same text, offset
// included.
TEST(ConverteDataHora, IdaEVoltaPeloTextoIso) {
    DataHora original = data_hora(2031, 12, 31, 23, 59, 58, -3);
    DataHora lida;
    converte_data_hora(data_hora_iso(original).texto.c_str(), lida);
    EXPECT_EQ(data_hora_iso(lida).texto, original.texto);
}

// soma_dias_data takes and returns YYYYMMDD text; each case runs under a zone with daylight saving
// and under UTC, so a step across a clock change must still move exactly one calendar day per day
// added.
TEST(SomaDiasData, AtravessaMesAnoEDiaBissexto) {
    struct Caso {
        const char* data;
        int dias;
        const char* resultado;
    } casos[] = {
        {"20240301", -1, "20240229"},
        {"20231231", 1, "20240101"},
        {"20240228", 1, "20240229"},
        {"20230228", 1, "20230301"},
        {"21000228", 1, "21000301"},  // not a leap year
        {"20000228", 1, "20000229"},  // is one
        {"20240131", 30, "20240301"},
        {"20240101", -366, "20221231"},
        {"20240315", -30, "20240214"},
        {"20240315", 0, "20240315"},
        {"20231001", 1, "20231002"},  // Paraguay's daylight-saving start
        {"20240324", -1, "20240323"},  // and its end
    };
    for (const char* tz : {"America/Asuncion", "UTC"}) {
        kit::FusoHorario fuso(tz);
        for (const auto& c : casos) {
            EXPECT_EQ(soma_dias_data(c.data, c.dias), c.resultado) << tz << " " << c.data << " " << c.dias;
        }
    }
}

// One instant in one zone, with the local fields, hour offset and ISO text it must give.
struct CasoInstante {
    const char* tz;
    std::time_t instante;
    int ano, mes, dia, hora, minuto, segundo, fuso;
    const char* iso;
};

class PegaDataHora : public testing::TestWithParam<CasoInstante> {};

TEST_P(PegaDataHora, CamposEFusoDaHoraLocal) {
    const CasoInstante& c = GetParam();
    kit::FusoHorario fuso(c.tz);
    kit::RelogioFalso relogio(c.instante);

    DataHora dh;
    // pega_data_hora_atual fills the fields from the fake clock's instant and returns that
    // instant.
    EXPECT_EQ(pega_data_hora_atual(&dh), c.instante);
    confere_campos(dh, c.ano, c.mes, c.dia, c.hora, c.minuto, c.segundo, c.fuso);
    EXPECT_EQ(data_hora_iso(dh).texto, c.iso);

    // The fields lead back to the same instant.
    EXPECT_EQ(tempo_de_data_hora(dh), c.instante);
    // With a null target, pega_data_hora still returns the instant it was given, here five seconds
    // later.
    EXPECT_EQ(pega_data_hora(nullptr, c.instante + 5), c.instante + 5);
    // hora_local gives an optional struct tm for the instant in the machine zone; its hour must
    // agree with the DataHora fields.
    const auto tm = hora_local(c.instante);
    ASSERT_TRUE(tm.has_value());
    EXPECT_EQ(tm->tm_hour, c.hora);
}

// Tokyo is at +9, so 20:00 UTC on the 10th is 05:00 on the 11th: a positive offset carries the
// date forward, as -4 carries it back in the Asuncion rows.
INSTANTIATE_TEST_SUITE_P(
    Fusos, PegaDataHora,
    testing::Values(
        CasoInstante{"UTC", kit::hora_utc(2024, 3, 5, 13, 30, 15), 2024, 3, 5, 13, 30, 15, 0,
                     "2024-03-05T13:30:15+00:00"},
        // Winter (UTC-4): just after and just before local midnight.
        CasoInstante{"America/Asuncion", kit::hora_utc(2023, 7, 15, 4, 0, 0), 2023, 7, 15, 0, 0, 0, -4,
                     "2023-07-15T00:00:00-04:00"},
        CasoInstante{"America/Asuncion", kit::hora_utc(2023, 7, 15, 3, 59, 59), 2023, 7, 14, 23, 59, 59, -4,
                     "2023-07-14T23:59:59-04:00"},
        // Daylight saving (UTC-3).
        CasoInstante{"America/Asuncion", kit::hora_utc(2024, 1, 10, 12, 0, 0), 2024, 1, 10, 9, 0, 0, -3,
                     "2024-01-10T09:00:00-03:00"},
        CasoInstante{"Asia/Tokyo", kit::hora_utc(2024, 1, 10, 20, 0, 0), 2024, 1, 11, 5, 0, 0, 9,
                     "2024-01-11T05:00:00+09:00"}));

// With fusoHoras at 0, tempo_de_data_hora takes the offset from the zone's rules for each date:
// noon on 15 July 2023 is 16:00 UTC (-4), noon on 10 January 2024 is 15:00 UTC (-3).
TEST(TempoDeDataHora, HorarioDeVeraoDecididoPelaBiblioteca) {
    kit::FusoHorario fuso("America/Asuncion");
    // Whatever the season of the current moment, each date takes its own.
    kit::RelogioFalso relogio(kit::hora_utc(2024, 1, 10, 12));
    EXPECT_EQ(tempo_de_data_hora(data_hora(2023, 7, 15, 12, 0, 0, 0)), kit::hora_utc(2023, 7, 15, 16));
    EXPECT_EQ(tempo_de_data_hora(data_hora(2024, 1, 10, 12, 0, 0, 0)), kit::hora_utc(2024, 1, 10, 15));
    // Moving the fake clock into winter leaves the summer date's result unchanged.
    relogio.define(kit::hora_utc(2023, 7, 15, 12));
    EXPECT_EQ(tempo_de_data_hora(data_hora(2024, 1, 10, 12, 0, 0, 0)), kit::hora_utc(2024, 1, 10, 15));
}

// A null date or null time is taken from the fake current instant; a given part replaces that part
// only.
TEST(TempoDeDataEHora, SubstituiAsPartesDadas) {
    kit::FusoHorario fuso("UTC");
    kit::RelogioFalso relogio(kit::hora_utc(2024, 3, 5, 10, 20, 30));
    const DataCivil data{28, 2, 2023};
    const HoraCivil hora{7, 8, 9};
    EXPECT_EQ(tempo_de_data_e_hora(&data, &hora), kit::hora_utc(2023, 2, 28, 7, 8, 9));
    EXPECT_EQ(tempo_de_data_e_hora(&data, nullptr), kit::hora_utc(2023, 2, 28, 10, 20, 30));
    EXPECT_EQ(tempo_de_data_e_hora(nullptr, &hora), kit::hora_utc(2024, 3, 5, 7, 8, 9));
    EXPECT_EQ(tempo_de_data_e_hora(nullptr, nullptr), kit::hora_utc(2024, 3, 5, 10, 20, 30));
}

TEST(TempoDeDataEHora, PartesInvalidasDaoZero) {
    kit::FusoHorario fuso("UTC");
    kit::RelogioFalso relogio(kit::hora_utc(2024, 3, 5, 10));
    // A month of 0 or below, or a year before 1900, makes the result 0.
    const DataCivil invalidas[] = {{5, 0, 2024}, {5, -1, 2024}, {5, 3, 1899}, {5, 3, 0}};
    for (const auto& d : invalidas) {
        EXPECT_EQ(tempo_de_data_e_hora(&d, nullptr), 0) << d.dia << "/" << d.mes << "/" << d.ano;
    }
    // 1 January 1900 is accepted, giving a nonzero instant.
    const DataCivil limite{1, 1, 1900};
    EXPECT_NE(tempo_de_data_e_hora(&limite, nullptr), 0);
}

// The summer current instant does not set the offset for a winter date: 12:00 local on 15 July
// 2023 is 16:00 UTC, at -4.
TEST(TempoDeDataEHora, DataDoOutroLadoDoHorarioDeVerao) {
    kit::FusoHorario fuso("America/Asuncion");
    kit::RelogioFalso relogio(kit::hora_utc(2024, 1, 10, 12));  // now: daylight saving
    const DataCivil inverno{15, 7, 2023};
    const HoraCivil meio_dia{12, 0, 0};
    EXPECT_EQ(tempo_de_data_e_hora(&inverno, &meio_dia), kit::hora_utc(2023, 7, 15, 16));
}

// segundos_aproximados returns a 32-bit count and the difference is taken in unsigned arithmetic,
// so a count that went back would wrap to 0x80000000 or more and fail the second check; crossing
// into a new year must still advance it by at least 1.
TEST(SegundosAproximados, AvancaAtravesDaViradaDoAno) {
    kit::RelogioFalso relogio(kit::hora_utc(2023, 12, 31, 23, 59, 59));
    const std::uint32_t antes = segundos_aproximados();
    relogio.avanca(1);
    const std::uint32_t depois = segundos_aproximados();
    EXPECT_GE(depois - antes, 1u);
    EXPECT_LT(depois - antes, 0x80000000u);
}

// Two back-to-back reads on the real clock must differ by under 5; a backward step would wrap to a
// huge unsigned difference.
TEST(SegundosAproximados, RelogioRealNuncaVolta) {
    const std::uint32_t a = segundos_aproximados();
    const std::uint32_t b = segundos_aproximados();
    EXPECT_LT(b - a, 5u);
}

}  // namespace
