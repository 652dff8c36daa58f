/* The C reference writer for the .xlsx benchmark: libxlsxwriter writing the
 * cells of the bench mix, with nothing of Python around it.
 *
 *   xlsxwriter_peer CELLS OUT.xlsx MODE
 *
 * CELLS is the dump the benchmark writes once: the four bytes "VXC1", the
 * number of cells as a little-endian u32, then per cell, in row order:
 *
 *   u32 row, u16 column (both from 0), u8 kind,
 *   kind 0: an f64 number; kind 1: a u32 byte length and that many bytes of
 *   UTF-8 text.
 *
 * MODE is "memory" (the library's default: the sheet is kept until the
 * workbook closes, texts go to the shared string table) or "constant" (its
 * constant_memory option: each row is written out when the next begins,
 * texts are written inline).
 *
 * The dump is read and decoded before the clock starts; the time covers
 * creating the workbook, every write call and closing it (which writes and
 * compresses the file). The program prints one JSON object:
 * {"seconds": S, "cells": N}. */

#define _POSIX_C_SOURCE 200809L /* clock_gettime */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <xlsxwriter.h>

struct cell {
    uint32_t row;
    uint16_t col;
    uint8_t kind;
    double number;
    const char *text; /* NUL-terminated, in the text arena */
};

static void fail(const char *what) {
    fprintf(stderr, "xlsxwriter_peer: %s\n", what);
    exit(2);
}

static unsigned char *read_all(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    if (!f) fail("cannot open the cell dump");
    if (fseek(f, 0, SEEK_END) != 0) fail("cannot seek the cell dump");
    long end = ftell(f);
    if (end < 0) fail("cannot size the cell dump");
    rewind(f);
    unsigned char *data = malloc((size_t)end + 1);
    if (!data) fail("out of memory");
    if (fread(data, 1, (size_t)end, f) != (size_t)end) fail("short read of the cell dump");
    fclose(f);
    *size = (size_t)end;
    return data;
}

static uint32_t u32_at(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: xlsxwriter_peer CELLS OUT.xlsx memory|constant\n");
        return 2;
    }
    int constant = strcmp(argv[3], "constant") == 0;
    if (!constant && strcmp(argv[3], "memory") != 0) fail("MODE is memory or constant");

    size_t size = 0;
    unsigned char *data = read_all(argv[1], &size);
    if (size < 8 || memcmp(data, "VXC1", 4) != 0) fail("not a cell dump");
    uint32_t count = u32_at(data + 4);
    struct cell *cells = calloc(count ? count : 1, sizeof *cells);
    /* Every text gets its terminating NUL: the arena is at most the dump's
     * size plus one byte per cell. */
    char *arena = malloc(size + count + 1);
    if (!cells || !arena) fail("out of memory");
    const unsigned char *p = data + 8, *end = data + size;
    char *out = arena;
    for (uint32_t i = 0; i < count; ++i) {
        if (end - p < 7) fail("truncated cell dump");
        struct cell *c = &cells[i];
        c->row = u32_at(p);
        c->col = (uint16_t)(p[4] | p[5] << 8);
        c->kind = p[6];
        p += 7;
        if (c->kind == 0) {
            if (end - p < 8) fail("truncated cell dump");
            memcpy(&c->number, p, 8); /* little-endian, as on this machine */
            p += 8;
        } else if (c->kind == 1) {
            if (end - p < 4) fail("truncated cell dump");
            uint32_t len = u32_at(p);
            p += 4;
            if ((size_t)(end - p) < len) fail("truncated cell dump");
            memcpy(out, p, len);
            out[len] = '\0';
            c->text = out;
            out += len + 1;
            p += len;
        } else {
            fail("unknown cell kind");
        }
    }

    double start = now_seconds();
    lxw_workbook_options options = {.constant_memory = (uint8_t)constant, .tmpdir = NULL, .use_zip64 = 0};
    lxw_workbook *book = workbook_new_opt(argv[2], &options);
    if (!book) fail("cannot create the workbook");
    lxw_worksheet *sheet = workbook_add_worksheet(book, "mix");
    for (uint32_t i = 0; i < count; ++i) {
        const struct cell *c = &cells[i];
        lxw_error err = c->kind == 0 ? worksheet_write_number(sheet, c->row, c->col, c->number, NULL)
                                     : worksheet_write_string(sheet, c->row, c->col, c->text, NULL);
        if (err != LXW_NO_ERROR) fail(lxw_strerror(err));
    }
    lxw_error err = workbook_close(book);
    double seconds = now_seconds() - start;
    if (err != LXW_NO_ERROR) fail(lxw_strerror(err));

    printf("{\"seconds\": %.9f, \"cells\": %u}\n", seconds, count);
    free(arena);
    free(cells);
    free(data);
    return 0;
}
