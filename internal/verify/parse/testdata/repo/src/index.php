<?php
function greet($name) {
    return strtoupper($name);
}
