"""Example report: prints the module version and a few coordinate conversions."""

import vorka


def main() -> None:
    print(f"vorka {vorka.version()}")
    for col in (1, 26, 27, 702, 703, 16384):
        print(f"column {col:>5} -> {vorka.column_number_to_letter(col)}")
    print("row 10, column 28 ->", vorka.get_letter_coordinate(10, 28))


if __name__ == "__main__":
    main()
