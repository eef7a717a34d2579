#include "service/landing_page_style.h"

namespace quellmark::service {

// Two versions of one rule set: the second repeats the first, adds continuous motion
// and wins wherever they differ by coming later. Its hover effects use the individual
// `translate` and `scale` properties because the animations own `transform`, which
// would otherwise swallow the hover lift.
const std::string_view kLandingPageStyle = R"css(/* First version: the static design. */
*,
*::before,
*::after {
  box-sizing: border-box;
}
::selection {
  background: rgba(255, 255, 255, 0.3);
}
body {
  font-family: Arial, sans-serif;
  font-size: 18px;
  line-height: 1.8;
  color: #fff;
  text-align: center;
  margin: 0;
  padding: 0;
  min-height: 100vh;
  display: flex;
  flex-direction: column;
  align-items: center;
  justify-content: center;
  -webkit-font-smoothing: antialiased;
  background: linear-gradient(45deg, #6e7dff, #00b5e2);
}
h1 {
  font-size: 4.5em;
  font-weight: bold;
  line-height: 1.2;
  margin: 40px 0 30px;
  letter-spacing: 1px;
  text-shadow: 2px 4px 12px rgba(0, 0, 0, 0.3);
  animation: fadeInDown 1s ease-out both;
}
h2 {
  font-size: 2.2em;
  font-weight: bold;
  line-height: 1.3;
  margin: 30px 0 20px;
  text-shadow: 1px 2px 8px rgba(0, 0, 0, 0.25);
}
ul {
  list-style: none;
  width: 100%;
  margin: 0;
  padding: 0;
}
li {
  width: 80%;
  max-width: 600px;
  margin: 25px auto;
  padding: 25px;
  font-size: 1.6em;
  border-radius: 20px;
  background: rgba(255, 255, 255, 0.15);
  border: 1px solid rgba(255, 255, 255, 0.25);
  -webkit-backdrop-filter: blur(10px);
  backdrop-filter: blur(10px);
  box-shadow: 0 8px 24px rgba(0, 0, 0, 0.1);
  transition: transform 0.3s ease, box-shadow 0.3s ease;
}
li:hover,
li:focus-within {
  transform: translateY(-8px) scale(1.03);
  background: rgba(255, 255, 255, 0.22);
  box-shadow: 0 16px 32px rgba(0, 0, 0, 0.2);
}
a {
  display: inline-block;
  color: #fff;
  font-weight: bold;
  font-size: 1.5em;
  text-decoration: none;
  padding: 10px 24px;
  border-radius: 12px;
  background: rgba(255, 255, 255, 0.2);
  transition: background 0.3s ease, transform 0.3s ease;
}
a:hover {
  background: rgba(255, 255, 255, 0.35);
  transform: scale(1.08);
}
a:active {
  transform: scale(0.98);
}
a:focus-visible,
button:focus-visible {
  outline: 3px solid rgba(255, 255, 255, 0.8);
  outline-offset: 4px;
}
p {
  font-size: 1.5em;
  color: #e0e0e0;
  max-width: 800px;
  margin: 20px auto;
}
.version {
  font-size: 1.3em;
  margin-top: 50px;
}
button {
  font: inherit;
  font-weight: bold;
  color: #fff;
  padding: 12px 30px;
  border: none;
  border-radius: 30px;
  background: rgba(255, 255, 255, 0.2);
  cursor: pointer;
  transition: background 0.3s ease, transform 0.3s ease;
}
button:hover {
  background: rgba(255, 255, 255, 0.35);
  transform: translateY(-3px);
}
button:active {
  transform: translateY(0);
}
@keyframes fadeInDown {
  from {
    opacity: 0;
    transform: translateY(-30px);
  }
  to {
    opacity: 1;
    transform: translateY(0);
  }
}
@media (max-width: 767.98px) {
  h1 {
    font-size: 3.5em;
  }
  h2 {
    font-size: 1.8em;
  }
  li {
    width: 90%;
    font-size: 1.4em;
  }
  p {
    font-size: 1.3em;
  }
}

/* Second version: the same rules, now in continuous motion. */
*,
*::before,
*::after {
  box-sizing: border-box;
}
::selection {
  background: rgba(255, 255, 255, 0.3);
}
body {
  font-family: Arial, sans-serif;
  font-size: 18px;
  line-height: 1.8;
  color: #fff;
  text-align: center;
  margin: 0;
  padding: 0;
  min-height: 100vh;
  display: flex;
  flex-direction: column;
  align-items: center;
  justify-content: center;
  -webkit-font-smoothing: antialiased;
  background: linear-gradient(45deg, #6e7dff, #00b5e2);
  background-size: 200% 200%;
  animation: gradientShift 8s ease-in-out infinite alternate;
}
h1 {
  font-size: 4.5em;
  font-weight: bold;
  line-height: 1.2;
  margin: 40px 0 30px;
  letter-spacing: 1px;
  text-shadow: 2px 4px 12px rgba(0, 0, 0, 0.3);
  animation: bounce 3s ease-in-out infinite;
}
h2 {
  font-size: 2.2em;
  font-weight: bold;
  line-height: 1.3;
  margin: 30px 0 20px;
  text-shadow: 1px 2px 8px rgba(0, 0, 0, 0.25);
}
ul {
  list-style: none;
  width: 100%;
  margin: 0;
  padding: 0;
}
li {
  width: 80%;
  max-width: 600px;
  margin: 25px auto;
  padding: 25px;
  font-size: 1.6em;
  border-radius: 20px;
  background: rgba(255, 255, 255, 0.15);
  border: 1px solid rgba(255, 255, 255, 0.25);
  -webkit-backdrop-filter: blur(10px);
  backdrop-filter: blur(10px);
  box-shadow: 0 8px 24px rgba(0, 0, 0, 0.1);
  transition: translate 0.3s ease, scale 0.3s ease, box-shadow 0.3s ease;
  animation: float 5s ease-in-out infinite;
}
li:nth-child(2n) {
  animation-delay: -2.5s;
}
li:hover,
li:focus-within {
  translate: 0 -8px;
  scale: 1.03;
  background: rgba(255, 255, 255, 0.22);
  box-shadow: 0 16px 32px rgba(0, 0, 0, 0.2);
}
a {
  display: inline-block;
  color: #fff;
  font-weight: bold;
  font-size: 1.5em;
  text-decoration: none;
  padding: 10px 24px;
  border-radius: 12px;
  background: rgba(255, 255, 255, 0.2);
  transition: background 0.3s ease, scale 0.3s ease;
  animation: pulse 3s ease-in-out infinite;
}
a:hover {
  background: rgba(255, 255, 255, 0.35);
  scale: 1.08;
}
a:active {
  scale: 0.98;
}
a:focus-visible,
button:focus-visible {
  outline: 3px solid rgba(255, 255, 255, 0.8);
  outline-offset: 4px;
}
p {
  font-size: 1.5em;
  color: #e0e0e0;
  max-width: 800px;
  margin: 20px auto;
}
.version {
  font-size: 1.3em;
  margin-top: 50px;
}
button {
  font: inherit;
  font-weight: bold;
  color: #fff;
  padding: 12px 30px;
  border: none;
  border-radius: 30px;
  background: rgba(255, 255, 255, 0.2);
  cursor: pointer;
  transition: background 0.3s ease, transform 0.3s ease;
}
button:hover {
  background: rgba(255, 255, 255, 0.35);
  transform: translateY(-3px);
}
button:active {
  transform: translateY(0);
}
@keyframes gradientShift {
  from {
    background-position: 0% 50%;
  }
  to {
    background-position: 100% 50%;
  }
}
@keyframes bounce {
  0%, 100% {
    transform: translateY(0);
  }
  50% {
    transform: translateY(-10px);
  }
}
@keyframes float {
  0%, 100% {
    transform: translateY(0);
  }
  50% {
    transform: translateY(-10px);
  }
}
@keyframes pulse {
  0%, 100% {
    transform: scale(1);
  }
  50% {
    transform: scale(1.05);
  }
}
@media (max-width: 767.98px) {
  h1 {
    font-size: 3.5em;
  }
  h2 {
    font-size: 1.8em;
  }
  li {
    width: 90%;
    font-size: 1.4em;
  }
  p {
    font-size: 1.3em;
  }
}
@media (prefers-reduced-motion: reduce) {
  *,
  *::before,
  *::after {
    animation: none !important;
    transition: none !important;
  }
}
)css";

}  // namespace quellmark::service
