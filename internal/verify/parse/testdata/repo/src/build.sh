#!/bin/sh
build() {
  make all
}
