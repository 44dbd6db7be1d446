/* A point-of-sale program in a few lines: configure a base folder, issue
 * one invoice, show the answer, wait for the printer, list what is pending.
 *
 *   cc -std=c99 emite_factura.c $(pkg-config --cflags --libs zelvaroframework)
 *   ./a.out BASE FACTURA.json [AJUSTES.cfg]
 *
 * AJUSTES.cfg holds KEY=VALUE lines passed to ZelvaroFramework_Configurar,
 * e.g. the service addresses that `zfw servicio-local` prints.
 *
 * What happened to the invoice is its own code, the "CodRetorno" of its
 * receipt (ListadoDocumentos[0].RetornosZelvaro[0]): 100 to 104 accepted,
 * 108 issued in contingency (kept pending, sent later by the library), any
 * other code refused. The batch's "CodMensaje" is not that answer: it is
 * "100" also when the library refused the document itself. Exit 0 for 100
 * to 104 or 108, 1 otherwise. */
#define _POSIX_C_SOURCE 199309L

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <zelvaroframework.h>

/* Every KEY=VALUE line of the file; 0 when one was refused. */
static int configura(const char* arquivo) {
    char linha[4096];
    int ok = 1;
    FILE* f = fopen(arquivo, "r");
    if (f == NULL) {
        fprintf(stderr, "no se puede leer %s\n", arquivo);
        return 0;
    }
    while (fgets(linha, sizeof linha, f) != NULL) {
        char* igual = strchr(linha, '=');
        linha[strcspn(linha, "\r\n")] = '\0';
        if (igual == NULL || igual == linha) continue;
        *igual = '\0';
        if (ZelvaroFramework_Configurar(linha, igual + 1) != 1) {
            fprintf(stderr, "ajuste rechazado: %s\n", linha);
            ok = 0;
        }
    }
    fclose(f);
    return ok;
}

/* The first "CodRetorno" of the answer (the one invoice's code), or -1
 * when it has none: an answer in the {"Mensaje": ...} form, or a batch
 * that failed (999) with no receipt. */
static int codigo_retorno(const char* respuesta) {
    const char* clave = "\"CodRetorno\"";
    const char* p = respuesta != NULL ? strstr(respuesta, clave) : NULL;
    if (p == NULL) return -1;
    p += strlen(clave);
    while (isspace((unsigned char)*p)) ++p;
    if (*p++ != ':') return -1;
    while (isspace((unsigned char)*p)) ++p;
    if (*p == '"') ++p;
    if (!isdigit((unsigned char)*p)) return -1;
    return atoi(p);
}

int main(int argc, char** argv) {
    const struct timespec espera = {0, 100 * 1000 * 1000};
    const char* respuesta;
    int codigo;

    if (argc < 3 || argc > 4) {
        fprintf(stderr, "uso: %s BASE FACTURA.json [AJUSTES.cfg]\n", argv[0]);
        return 2;
    }
    printf("ZelvaroFramework %d\n", ZelvaroFramework_Version());
    ZelvaroFramework_ConfigurarDirectorio(argv[1]);
    if (argc == 4 && !configura(argv[3])) return 1;
    if (ZelvaroFramework_ConfigurarZelvaro("80012345", "0001", "clave-acceso", "clave-partner") != 1) return 1;

    /* The answer belongs to the library until this thread's next Emitir. */
    respuesta = ZelvaroFramework_Emitir(argv[2], NULL);
    printf("Emitir: %s\n", respuesta);
    codigo = codigo_retorno(respuesta);
    if (codigo >= 100 && codigo <= 104) printf("Factura aceptada (%d)\n", codigo);
    else if (codigo == 108) printf("Factura emitida en contingencia (108): queda pendiente\n");
    else if (codigo >= 0) printf("Factura rechazada (%d)\n", codigo);
    else printf("Factura no emitida\n");

    /* Receipts print on the printers' threads. */
    while (ZelvaroFramework_Servico()) nanosleep(&espera, NULL);

    printf("Pendientes: %s\n", ZelvaroFramework_InformePendientes());
    return (codigo >= 100 && codigo <= 104) || codigo == 108 ? 0 : 1;
}
