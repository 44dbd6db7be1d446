/* A point-of-sale program in a few lines: configure a base folder, issue
 * one invoice, show the answer, wait for the printer, list what is pending.
 *
 *   cc -std=c99 emite_factura.c $(pkg-config --cflags --libs zelvaroframework)
 *   ./a.out BASE FACTURA.json [AJUSTES.cfg]
 *
 * AJUSTES.cfg holds KEY=VALUE lines passed to ZelvaroFramework_Configurar,
 * e.g. the service addresses that `zfw servicio-local` prints. Exit 0 when
 * the invoice was accepted (code 100), 1 otherwise. */
#define _POSIX_C_SOURCE 199309L

#include <stdio.h>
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

int main(int argc, char** argv) {
    const struct timespec espera = {0, 100 * 1000 * 1000};
    const char* respuesta;
    int aceptada;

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
    aceptada = strstr(respuesta, "\"CodMensaje\" : \"100\"") != NULL;

    /* Receipts print on the printers' threads. */
    while (ZelvaroFramework_Servico()) nanosleep(&espera, NULL);

    printf("Pendientes: %s\n", ZelvaroFramework_InformePendientes());
    return aceptada ? 0 : 1;
}
