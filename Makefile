# kelvane_data: `make help` lists the targets.
SHELL := /bin/bash
.DEFAULT_GOAL := help

# Python 3.12: python3.12 from PATH when it runs, else the newest 3.12 under pyenv.
PYTHON312 := $(shell if python3.12 -c '' >/dev/null 2>&1; then command -v python3.12; \
	elif command -v pyenv >/dev/null 2>&1; then v=$$(pyenv versions --bare | grep -E '^3\.12(\.[0-9]+)?$$' | tail -n 1); \
	[ -n "$$v" ] && echo "$$(pyenv root)/versions/$$v/bin/python3.12"; fi)
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
PYTEST_ARGS ?=

.PHONY: help venv build test demo bench lint format clean

help: ## list the targets
	@grep -E '^[a-zA-Z_-]+:.*## ' $(MAKEFILE_LIST) | awk -F':.*## ' '{printf "  %-12s %s\n", $$1, $$2}'

$(VENV)/.installed: requirements-dev.txt constraints.txt
	@if [ -z "$(PYTHON312)" ]; then echo "Python 3.12 not found (neither python3.12 nor pyenv)"; exit 1; fi
	$(PYTHON312) -m venv $(VENV)
	$(PIP) install -q -r requirements-dev.txt -c constraints.txt
	touch $@

venv: $(VENV)/.installed ## create the environment with the pinned packages

build: venv ## build the C++ extension modules and install the package into the environment
	$(PIP) install -q --no-build-isolation --no-deps . -c constraints.txt

test: build ## build, then run the whole test suite
	$(PY) -m pytest $(PYTEST_ARGS)

demo: build ## build, then run the demo on generated sample data
	$(PY) demo/run_demo.py

bench: build ## build, then run the benchmarks
	$(PY) bench/run_all.py

lint: venv ## ruff and clang-format checks
	$(VENV)/bin/ruff check tests bench demo offline tools
	$(VENV)/bin/clang-format --dry-run --Werror $$(git ls-files 'cpp/*.cpp' 'cpp/*.h')

format: venv ## apply ruff and clang-format
	$(VENV)/bin/ruff format tests bench demo offline tools
	$(VENV)/bin/clang-format -i $$(git ls-files 'cpp/*.cpp' 'cpp/*.h')

clean: ## remove build products (keeps the environment)
	rm -rf build dist *.egg-info
