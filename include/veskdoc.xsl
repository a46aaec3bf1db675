<?xml version="1.0" encoding="UTF-8"?>
<!--
  veskdoc.xsl: turns the documentation report of a Vesk plugin (the XML file
  that "orlncc -r" writes) into a readable HTML page.

  A browser applies it by itself when the report and this file are in the
  same folder (the report names it "veskdoc.xsl"); from the command line:

      xsltproc veskdoc.xsl plugin.xml > plugin.html

  The page lists the members grouped by kind (enumerations, constants,
  variables, natives, functions), each with its signature, attributes,
  parameters and their documentation, state changes, and links to the
  members that use it ("used by") and that it uses ("uses").
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">

  <xsl:output method="html" encoding="UTF-8" indent="yes"
              doctype-system="about:legacy-compat"/>

  <!-- Members by their name without the kind prefix ("M:main" is "main"),
       nested enumeration fields included: referrers and dependencies name
       members this way. -->
  <xsl:key name="member" match="member" use="substring-after(@name, ':')"/>

  <!-- The parts of a member that are not documentation text. -->
  <xsl:variable name="structure"
    select="'|tagname|attribute|stacksize|automaton|referrer|dependency|param|paraminfo|member|size|transition|'"/>

  <xsl:template match="/doc">
    <html lang="en">
      <head>
        <meta charset="UTF-8"/>
        <title><xsl:value-of select="assembly/name"/> - Vesk plugin reference</title>
        <style type="text/css">
          body { font-family: sans-serif; margin: 2em auto; max-width: 60em; color: #222; line-height: 1.4; }
          h1 { border-bottom: 2px solid #47a; padding-bottom: .2em; }
          h2 { color: #247; border-bottom: 1px solid #ccd; margin-top: 2em; }
          h3 { margin-bottom: .2em; font-family: monospace; font-size: 1.1em; }
          .source { color: #666; font-size: .9em; }
          .member { margin: 1em 0 1.5em 0; padding-left: 1em; border-left: 3px solid #dde; }
          .signature { font-family: monospace; background: #f4f6fa; padding: .3em .6em; display: inline-block; }
          .badge { font-size: .75em; background: #47a; color: white; border-radius: .3em; padding: .05em .4em; margin-left: .4em; font-family: sans-serif; }
          .facts { color: #555; font-size: .9em; margin: .3em 0; }
          table { border-collapse: collapse; margin: .4em 0; }
          th, td { text-align: left; padding: .15em .8em .15em 0; vertical-align: top; }
          th { font-size: .85em; color: #555; }
          td.name, td.info { font-family: monospace; white-space: nowrap; }
          .links { font-size: .9em; margin: .2em 0; }
          .links span.label { color: #555; }
          code, pre { font-family: monospace; }
          pre { background: #f4f6fa; padding: .4em; }
          nav ul { list-style: none; padding-left: 0; }
          nav li { display: inline; margin-right: 1.2em; }
        </style>
      </head>
      <body>
        <h1><xsl:value-of select="assembly/name"/></h1>
        <p class="source">Documentation of the Vesk plugin <code><xsl:value-of select="@source"/></code>.</p>
        <xsl:if test="general">
          <div class="general"><xsl:apply-templates select="general" mode="text"/></div>
        </xsl:if>

        <xsl:variable name="enums" select="members/member[starts-with(@name, 'T:')]"/>
        <xsl:variable name="consts" select="members/member[starts-with(@name, 'C:')]"/>
        <xsl:variable name="vars" select="members/member[starts-with(@name, 'F:')]"/>
        <xsl:variable name="natives" select="members/member[starts-with(@name, 'M:') and attribute/@name = 'native']"/>
        <xsl:variable name="funcs" select="members/member[starts-with(@name, 'M:') and not(attribute/@name = 'native')]"/>

        <nav>
          <ul>
            <xsl:if test="$enums"><li><a href="#enumerations">Enumerations (<xsl:value-of select="count($enums)"/>)</a></li></xsl:if>
            <xsl:if test="$consts"><li><a href="#constants">Constants (<xsl:value-of select="count($consts)"/>)</a></li></xsl:if>
            <xsl:if test="$vars"><li><a href="#variables">Variables (<xsl:value-of select="count($vars)"/>)</a></li></xsl:if>
            <xsl:if test="$natives"><li><a href="#natives">Natives (<xsl:value-of select="count($natives)"/>)</a></li></xsl:if>
            <xsl:if test="$funcs"><li><a href="#functions">Functions (<xsl:value-of select="count($funcs)"/>)</a></li></xsl:if>
          </ul>
        </nav>

        <xsl:call-template name="section">
          <xsl:with-param name="id" select="'enumerations'"/>
          <xsl:with-param name="title" select="'Enumerations'"/>
          <xsl:with-param name="members" select="$enums"/>
        </xsl:call-template>
        <xsl:call-template name="section">
          <xsl:with-param name="id" select="'constants'"/>
          <xsl:with-param name="title" select="'Constants'"/>
          <xsl:with-param name="members" select="$consts"/>
        </xsl:call-template>
        <xsl:call-template name="section">
          <xsl:with-param name="id" select="'variables'"/>
          <xsl:with-param name="title" select="'Variables'"/>
          <xsl:with-param name="members" select="$vars"/>
        </xsl:call-template>
        <xsl:call-template name="section">
          <xsl:with-param name="id" select="'natives'"/>
          <xsl:with-param name="title" select="'Natives'"/>
          <xsl:with-param name="members" select="$natives"/>
        </xsl:call-template>
        <xsl:call-template name="section">
          <xsl:with-param name="id" select="'functions'"/>
          <xsl:with-param name="title" select="'Functions'"/>
          <xsl:with-param name="members" select="$funcs"/>
        </xsl:call-template>
      </body>
    </html>
  </xsl:template>

  <!-- One group of members under its heading; nothing for an empty group. -->
  <xsl:template name="section">
    <xsl:param name="id"/>
    <xsl:param name="title"/>
    <xsl:param name="members"/>
    <xsl:if test="$members">
      <h2 id="{$id}"><xsl:value-of select="$title"/></h2>
      <xsl:apply-templates select="$members"/>
    </xsl:if>
  </xsl:template>

  <!-- A member of any kind. -->
  <xsl:template match="member">
    <xsl:variable name="short" select="substring-after(@name, ':')"/>
    <div class="member" id="{generate-id()}">
      <h3>
        <xsl:value-of select="$short"/>
        <xsl:for-each select="attribute">
          <span class="badge"><xsl:value-of select="@name"/></span>
        </xsl:for-each>
      </h3>
      <div class="signature"><xsl:apply-templates select="." mode="signature"/></div>
      <xsl:if test="stacksize or automaton or starts-with(@name, 'T:')">
        <div class="facts">
          <xsl:if test="starts-with(@name, 'T:')">Size: <xsl:value-of select="@value"/> cells. </xsl:if>
          <xsl:if test="stacksize">Stack use: <xsl:value-of select="stacksize/@value"/>
            <xsl:choose>
              <xsl:when test="stacksize/@value = 1"> cell. </xsl:when>
              <xsl:otherwise> cells. </xsl:otherwise>
            </xsl:choose>
          </xsl:if>
          <xsl:if test="automaton">Automaton: <code><xsl:value-of select="automaton/@name"/></code>.</xsl:if>
        </div>
      </xsl:if>
      <xsl:apply-templates select="." mode="text"/>
      <xsl:if test="param">
        <table class="params">
          <tr><th>Parameter</th><th>Tag and kind</th><th>Description</th></tr>
          <xsl:for-each select="param">
            <tr>
              <td class="name"><xsl:value-of select="@name"/></td>
              <td class="info"><xsl:value-of select="normalize-space(paraminfo)"/></td>
              <td><xsl:apply-templates select="." mode="text"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:if>
      <xsl:if test="member">
        <table class="fields">
          <tr><th>Field</th><th>Value</th><th>Tag</th><th>Size</th></tr>
          <xsl:for-each select="member">
            <tr id="{generate-id()}">
              <td class="name"><xsl:value-of select="substring-after(@name, ':')"/></td>
              <td><xsl:value-of select="@value"/></td>
              <td><xsl:value-of select="tagname/@value"/></td>
              <td><xsl:value-of select="size/@value"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:if>
      <xsl:if test=".//transition">
        <table class="transitions">
          <tr><th>From state</th><th>To state</th><th>When</th></tr>
          <xsl:for-each select=".//transition">
            <tr>
              <td><xsl:choose>
                <xsl:when test="@source"><xsl:value-of select="@source"/></xsl:when>
                <xsl:otherwise>(any)</xsl:otherwise>
              </xsl:choose></td>
              <td><xsl:value-of select="@target"/></td>
              <td><code><xsl:value-of select="@condition"/></code></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:if>
      <xsl:call-template name="links">
        <xsl:with-param name="label" select="'Used by: '"/>
        <xsl:with-param name="items" select="referrer"/>
      </xsl:call-template>
      <xsl:call-template name="links">
        <xsl:with-param name="label" select="'Uses: '"/>
        <xsl:with-param name="items" select="dependency"/>
      </xsl:call-template>
    </div>
  </xsl:template>

  <!-- A line of links to other members; a name that the report does not
       list (say, an unused native) is shown without a link. -->
  <xsl:template name="links">
    <xsl:param name="label"/>
    <xsl:param name="items"/>
    <xsl:if test="$items">
      <div class="links">
        <span class="label"><xsl:value-of select="$label"/></span>
        <xsl:for-each select="$items">
          <xsl:if test="position() > 1">, </xsl:if>
          <xsl:variable name="target" select="key('member', @name)[1]"/>
          <xsl:choose>
            <xsl:when test="$target"><a href="#{generate-id($target)}"><code><xsl:value-of select="@name"/></code></a></xsl:when>
            <xsl:otherwise><code><xsl:value-of select="@name"/></code></xsl:otherwise>
          </xsl:choose>
        </xsl:for-each>
      </div>
    </xsl:if>
  </xsl:template>

  <!-- Signatures, written as in Vesk source. -->
  <xsl:template match="member" mode="tag">
    <xsl:if test="tagname"><xsl:value-of select="tagname/@value"/>:</xsl:if>
  </xsl:template>

  <xsl:template match="member[starts-with(@name, 'M:')]" mode="signature">
    <xsl:if test="attribute/@name = 'native'">native </xsl:if>
    <xsl:if test="attribute/@name = 'public'">public </xsl:if>
    <xsl:apply-templates select="." mode="tag"/>
    <xsl:choose>
      <!-- An operator's name carries its operand tags, "operator+(Fixed:,Fixed:)";
           it is shown as declared: "operator+(Fixed:a, Fixed:b)". -->
      <xsl:when test="starts-with(@name, 'M:operator') and contains(@name, '(')">
        <xsl:value-of select="substring-before(substring-after(@name, ':'), '(')"/>
        <xsl:text>(</xsl:text>
        <xsl:for-each select="param">
          <xsl:if test="position() > 1">, </xsl:if>
          <xsl:if test="normalize-space(paraminfo) != ''">
            <xsl:value-of select="normalize-space(paraminfo)"/>
            <xsl:text>:</xsl:text>
          </xsl:if>
          <xsl:value-of select="@name"/>
        </xsl:for-each>
        <xsl:text>)</xsl:text>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="@syntax"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="member[starts-with(@name, 'T:')]" mode="signature">
    <xsl:text>enum </xsl:text>
    <!-- A named enumeration is a tag of its own name: shown once. -->
    <xsl:if test="tagname and tagname/@value != substring-after(@name, ':')">
      <xsl:value-of select="tagname/@value"/>:</xsl:if>
    <xsl:value-of select="substring-after(@name, ':')"/>
  </xsl:template>

  <xsl:template match="member[starts-with(@name, 'C:')]" mode="signature">
    <xsl:text>const </xsl:text>
    <xsl:apply-templates select="." mode="tag"/>
    <xsl:value-of select="substring-after(@name, ':')"/>
    <xsl:text> = </xsl:text><xsl:value-of select="@value"/>
  </xsl:template>

  <xsl:template match="member[starts-with(@name, 'F:')]" mode="signature">
    <xsl:choose>
      <xsl:when test="attribute/@name = 'public'">public </xsl:when>
      <xsl:otherwise>new </xsl:otherwise>
    </xsl:choose>
    <xsl:apply-templates select="." mode="tag"/>
    <xsl:value-of select="substring-after(@name, ':')"/>
  </xsl:template>

  <!-- Documentation text: the text and the documentation markup of an
       element, leaving out the report's own structure. -->
  <xsl:template match="*" mode="text">
    <xsl:variable name="body"
      select="text()[normalize-space(.) != ''] | *[not(contains($structure, concat('|', local-name(), '|')))]"/>
    <xsl:if test="$body">
      <div class="doc"><xsl:apply-templates select="$body" mode="doc"/></div>
    </xsl:if>
  </xsl:template>

  <xsl:template match="text()" mode="doc"><xsl:value-of select="."/></xsl:template>
  <xsl:template match="comment() | processing-instruction()" mode="doc"/>
  <xsl:template match="transition" mode="doc"/>
  <xsl:template match="p | para | summary | remarks" mode="doc">
    <p><xsl:apply-templates mode="doc"/></p>
  </xsl:template>
  <xsl:template match="returns" mode="doc">
    <p><b>Returns: </b><xsl:apply-templates mode="doc"/></p>
  </xsl:template>
  <xsl:template match="c" mode="doc">
    <code><xsl:apply-templates mode="doc"/></code>
  </xsl:template>
  <xsl:template match="code | example" mode="doc">
    <pre><xsl:apply-templates mode="doc"/></pre>
  </xsl:template>
  <xsl:template match="seealso" mode="doc">
    <xsl:variable name="target" select="key('member', @name)[1]"/>
    <p><b>See also: </b>
      <xsl:choose>
        <xsl:when test="$target"><a href="#{generate-id($target)}"><code><xsl:value-of select="@name"/></code></a></xsl:when>
        <xsl:otherwise><code><xsl:value-of select="@name"/></code></xsl:otherwise>
      </xsl:choose>
      <xsl:apply-templates mode="doc"/>
    </p>
  </xsl:template>
  <xsl:template match="param" mode="doc">
    <p><code><xsl:value-of select="@name"/></code>: <xsl:apply-templates mode="doc"/></p>
  </xsl:template>
  <!-- Any other markup the author wrote: its text. -->
  <xsl:template match="*" mode="doc"><xsl:apply-templates mode="doc"/></xsl:template>

</xsl:stylesheet>
